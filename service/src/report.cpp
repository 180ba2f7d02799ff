// The program entry of venkoip-report, the reporter on Linux: the same service module and
// service host as ip.exe, with the settings file for the registry, standard error (the
// journal under systemd) for the event log and systemd for the service control manager.
//
//   venkoip-report [--config FILE]          runs as the service until SIGTERM or SIGINT
//   venkoip-report [--config FILE] --once   sends one report, prints its outcome, exits
//
// Exit status: 0 after a stop, 1 when the start failed (the settings' message is on
// standard error); with --once 0 when the server answered 2xx, 1 otherwise; 2 for a
// command line it does not understand.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "main.h"
#include "platform/event_log.h"
#include "platform/linux_service.h"
#include "platform/process_texts.h"
#include "platform/service_control.h"
#include "platform/settings_file_registry.h"
#include "report_request.h"
#include "report_timer.h"
#include "service_host.h"
#include "timer_loop.h"

#ifndef VENKOIP_VERSION
#error "VENKOIP_VERSION must be defined by the build"
#endif

namespace {

using namespace venkoip;

constexpr const char* kDefaultSettingsFile = "/etc/venkoip/report.conf";
constexpr std::uint16_t kWarningType = 0x0002;

constexpr const char* kUsage =
    "usage: venkoip-report [--config FILE] [--once]\n"
    "       venkoip-report --help | --version\n"
    "Reports this site to the VenkoIP board: at start and then once per interval, one\n"
    "HTTP/1.1 GET to port 80 of the report server. Settings (siteID, host, interval in\n"
    "minutes) are NAME=VALUE lines of FILE (default /etc/venkoip/report.conf), read afresh\n"
    "before every report.\n"
    "  --config FILE  the settings file\n"
    "  --once         send one report, print the outcome, exit 0 (answered 2xx) or 1\n";

// A message of the client holds CR LF between a socket error's number and its text.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

int Once(SettingsFileRegistry& settings) {
  SteadyClock clock;
  HttpClient http;
  TVenkoIP module(settings, http, clock);
  try {
    std::lock_guard<CycleLock> cycle(module.Timer1.Cycles());
    module.SendReport();
  } catch (...) {
    std::printf("%s\n", OneLine(CurrentExceptionMessage()).c_str());
    return 1;
  }
  if (!module.FSent) {
    std::printf("no report sent: the interval is 0 or less\n");
    return 1;
  }
  if (!module.FFailure.empty()) {
    std::printf("%s: %s\n", http.Host().c_str(), OneLine(module.FFailure).c_str());
    return 1;
  }
  std::printf("%s: %s\n", http.Host().c_str(), http.LatestAnswer().status_line.c_str());
  return 0;
}

int Serve(SettingsFileRegistry& settings) {
  // Before any thread exists, so that every thread leaves the stop signals to the service
  // manager's signal thread.
  BlockStopSignals();
  SteadyClock clock;
  HttpClient http;
  TVenkoIP module(settings, http, clock);
  {
    // Declared after the module, so that it is gone before the module is destroyed.
    ServiceHost host(module, SystemServiceControl(), SystemEventLog(), SystemProcessTexts());
    MainLoop loop(clock);
    TimerLoop main_loop(loop, module.Timer1);
    host.RunAsService(main_loop);
  }
  return ServiceStartFailed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = kDefaultSettingsFile;
  bool once = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--once") {
      once = true;
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      path = args[++i];
    } else if (args[i].rfind("--config=", 0) == 0) {
      path = args[i].substr(9);
    } else if (args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (args[i] == "--version") {
      std::printf("venkoip-report %s\n", VENKOIP_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "venkoip-report: unknown argument '%.*s'\n%s",
                   static_cast<int>(args[i].size()), args[i].data(), kUsage);
      return 2;
    }
  }

  try {
    SettingsFileRegistry settings(path);
    // Unreadable settings read as missing ones, as a missing registry key does; the
    // settings' own message follows, and this line says why.
    if (const std::string problem = settings.Problem(); !problem.empty()) {
      SystemEventLog().Report(1, kWarningType, 0, 0, path + ": " + problem);
    }
    return once ? Once(settings) : Serve(settings);
  } catch (...) {
    SystemEventLog().Report(1, kEventLogErrorType, 0, 0, CurrentExceptionMessage());
    return 1;
  }
}
