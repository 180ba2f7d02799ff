// Report exchanges against a local server, by the report client and by a minimal
// exchange written straight on the sockets for comparison.
//
//   http_bench serve PORT_FILE          answers every connection with 200 and "ok" and
//                                       writes its port to PORT_FILE
//   http_bench client|raw PORT N        runs N exchanges and prints the time per exchange
//
// bench/run.sh runs the server in one process and each kind of exchange in another,
// under callgrind (user-space instructions) and strace (system calls), and subtracts a
// run of 0 exchanges so that start-up costs drop out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "report_request.h"

namespace {

const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";

int Serve(const char* port_file) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    std::perror("serve");
    return 1;
  }
  std::ofstream(port_file) << ntohs(at.sin_port) << "\n";
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string request;
    char buffer[4096];
    ssize_t got;
    while (request.find("\r\n\r\n") == std::string::npos &&
           (got = recv(connection, buffer, sizeof buffer, 0)) > 0) {
      request.append(buffer, static_cast<std::size_t>(got));
    }
    send(connection, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    while (recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    close(connection);
  }
}

// The least a client can do for the same exchange: compose the same request, send it,
// read the head, take the body by its Content-Length, and close.
bool RawExchange(std::uint16_t port, const std::string& url) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    std::string request = "GET " + url +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html, */*\r\n"
                          "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buffer[32768];
    std::size_t have = 0;
    const char* end = nullptr;
    while (ok && !end) {
      const ssize_t got = recv(fd, buffer + have, sizeof buffer - have - 1, 0);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
      buffer[have] = '\0';
      end = std::strstr(buffer, "\r\n\r\n");
    }
    if (end) {
      const char* length = strcasestr(buffer, "\r\nContent-Length:");
      std::size_t want = length ? std::strtoul(length + 17, nullptr, 10) : 0;
      std::size_t body = have - static_cast<std::size_t>(end + 4 - buffer);
      while (body < want) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        body += static_cast<std::size_t>(got);
      }
    }
    ok = ok && end;
    shutdown(fd, SHUT_WR);
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s serve PORT_FILE | client|raw PORT N\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int count = std::atoi(argv[3]);
  const std::string url = "/ip/auto.php?siteID=bench&interval=15";
  venkoip::HttpClientTuning tuning;
  tuning.port = port;
  venkoip::HttpClient client(tuning);
  client.SetHost("127.0.0.1");
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (kind == "raw") {
      failures += !RawExchange(port, url);
    } else {
      try {
        client.Connect(-1);
        client.Get(url);
      } catch (const venkoip::Exception& e) {
        ++failures;
      }
      client.Disconnect();
    }
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
  if (count > 0) {
    std::printf("%s: %d exchanges, %.1f us per exchange, %d failures\n", kind.c_str(), count,
                elapsed.count() / count, failures);
  }
  return failures == 0 ? 0 : 1;
}
