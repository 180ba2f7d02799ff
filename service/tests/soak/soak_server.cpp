// The scripted report server as a program of its own, for scripts/soak. It listens on
// 127.0.0.1 (port 80, or the port given), answers every request with a 200 and a length,
// waits for the client to close, and prints one line once each connection has ended:
//
//   listening PORT
//   report N REQUEST-LINE
//
// It runs until it is ended by a signal.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/report_server.h"

int main(int argc, char** argv) {
  using venkoip::test::ReportServer;
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 80);
  ReportServer server({.port = port});
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  for (int ended = 0;;) {
    // Each wait is bounded; the script that started the server ends it.
    if (!server.WaitForConnectionsClosed(ended + 1, std::chrono::minutes(10))) continue;
    const std::string received = server.Received(ended);
    ++ended;
    std::printf("report %d %s\n", ended, received.substr(0, received.find("\r\n")).c_str());
    std::fflush(stdout);
  }
}
