// A tiny DNS server for the private network of the tests: it answers every query on
// UDP with "no such name" (NXDOMAIN), so that a host-name lookup fails with the real
// "host not found" error without any packet leaving the machine. One name is known:
// an address query for "report.venkoip.test" is answered with 127.0.0.1, so the tests
// can see a lookup succeed too.
//
// Usage: nxdomain_resolver [ADDRESS [PORT]]   (default 127.0.0.1 53)
// Prints "ready" on stdout once it listens; runs until it is killed or its parent ends
// (so the script that starts it needs no clean-up of its own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const char* address = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? std::atoi(argv[2]) : 53;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("nxdomain_resolver");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    unsigned char packet[1500 + 16];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size =
        recvfrom(fd, packet, 1500, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 12) continue;
    // The answer starts with the header and the question of the query: the name is a run
    // of labels ended by a zero byte, then two bytes of type and two of class.
    std::size_t end = 12;
    std::string name;
    while (end < static_cast<std::size_t>(size) && packet[end] != 0) {
      const std::size_t label = packet[end];
      if (end + 1 + label > static_cast<std::size_t>(size)) break;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < label; ++i) {
        name += static_cast<char>(std::tolower(packet[end + 1 + i]));
      }
      end += label + 1;
    }
    end += 5;
    if (end > static_cast<std::size_t>(size)) continue;
    const bool address_query = packet[end - 4] == 0 && packet[end - 3] == 1 &&
                               packet[end - 2] == 0 && packet[end - 1] == 1;
    const bool known = address_query && name == "report.venkoip.test";
    packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // answer; opcode, RD kept
    packet[3] = known ? 0x80 : 0x80 | 3;                                 // RA; no error or NXDOMAIN
    packet[4] = 0;
    packet[5] = 1;                                                       // one question
    std::memset(packet + 6, 0, 6);                                       // no other records...
    if (known) {
      packet[7] = 1;                                                     // ...but one answer:
      const unsigned char record[] = {0xC0, 12,        // the name of the question
                                      0, 1, 0, 1,      // type A, class IN
                                      0, 0, 0, 0,      // time to live 0
                                      0, 4, 127, 0, 0, 1};
      std::memcpy(packet + end, record, sizeof record);
      end += sizeof record;
    }
    sendto(fd, packet, end, 0, reinterpret_cast<sockaddr*>(&from), from_size);
  }
}
