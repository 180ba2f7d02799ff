// The end-to-end tests' driver of the service control manager. `wine net start` reports
// success at the first status report, even for a service that then fails, so the tests use
// this program instead. It carries out its arguments as a list of actions, in order, and
// prints one line per action:
//
//   start                 StartServiceA              -> "start ok" | "start error N"
//   wait STATE MS         polls QueryServiceStatusEx every 20 ms until the state is STATE
//                                                    -> "wait ok <status>" | "wait timeout <status>"
//   control CODE          ControlService             -> "control ok <status>" | "control error N"
//   query                 QueryServiceStatusEx       -> "query <status>"
//   waitexit MS           waits for the last process a status or a control named to end
//                                                    -> "waitexit ok" | "waitexit timeout" | "waitexit none"
//   sleep MS
//   message CODE          the system's text for an error number (FormatMessageA), with its
//                         trailing blanks, controls and full stops removed -> "message TEXT"
//   config                QueryServiceConfigA        -> "config <record>" | "config error N"
//   run MS COMMAND-LINE   starts the command line, waits for its end (at most MS) and prints
//                         its whole exit code (`wine` itself passes on only the low byte)
//                                                    -> "run exit N" | "run timeout" | "run error N"
//
// <record> is "type=T start=S error=E path=<P> group=<G> tag=N dependencies=<D> account=<A>
// display=<N>" (numbers in decimal, the dependency list's entries separated by "/").
// <status> is "state=S accepted=A checkpoint=C win32=W specific=X hint=H pid=P" in decimal.
// The program stops at the first action that fails and exits with 1, unless the action is
// written with a leading "?" (e.g. "?control 4"): its failure is only printed.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kServiceName[] = "VenkoIP";
DWORD last_pid = 0;

std::string Describe(const SERVICE_STATUS_PROCESS& s) {
  char line[200];
  std::snprintf(line, sizeof line, "state=%lu accepted=%lu checkpoint=%lu win32=%lu specific=%lu hint=%lu pid=%lu",
                s.dwCurrentState, s.dwControlsAccepted, s.dwCheckPoint, s.dwWin32ExitCode,
                s.dwServiceSpecificExitCode, s.dwWaitHint, s.dwProcessId);
  return line;
}

std::string Describe(const SERVICE_STATUS& s) {
  SERVICE_STATUS_PROCESS p{};
  p.dwCurrentState = s.dwCurrentState;
  p.dwControlsAccepted = s.dwControlsAccepted;
  p.dwCheckPoint = s.dwCheckPoint;
  p.dwWin32ExitCode = s.dwWin32ExitCode;
  p.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  p.dwWaitHint = s.dwWaitHint;
  return Describe(p);
}

class Service {
 public:
  Service() {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) {
      error_ = GetLastError();
      return;
    }
    service_ = OpenServiceA(manager_, kServiceName, SERVICE_ALL_ACCESS);
    if (service_ == nullptr) error_ = GetLastError();
  }
  ~Service() {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  SC_HANDLE handle() const { return service_; }
  DWORD error() const { return error_; }

  bool Query(SERVICE_STATUS_PROCESS* status) {
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof *status,
                              &needed))
      return false;
    if (status->dwProcessId != 0) last_pid = status->dwProcessId;
    return true;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  DWORD error_ = 0;
};

bool Act(Service& service, int argc, char** argv, int* i) {
  const std::string action = argv[*i][0] == '?' ? argv[*i] + 1 : argv[*i];
  auto next = [&](const char* what) -> const char* {
    if (*i + 1 >= argc) {
      std::printf("%s: missing %s\n", action.c_str(), what);
      std::exit(2);
    }
    return argv[++*i];
  };
  if (action == "sleep") {
    Sleep(std::strtoul(next("milliseconds"), nullptr, 10));
    std::printf("sleep ok\n");
    return true;
  }
  if (action == "message") {
    const DWORD code = std::strtoul(next("code"), nullptr, 10);
    char text[1024] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (static_cast<unsigned char>(text[length - 1]) <= ' ' || text[length - 1] == '.' ||
                          text[length - 1] == 0x7f))
      --length;
    std::printf("message %.*s\n", static_cast<int>(length), text);
    return length > 0;
  }
  if (action == "waitexit") {
    const DWORD ms = std::strtoul(next("milliseconds"), nullptr, 10);
    if (last_pid == 0) {
      std::printf("waitexit none\n");
      return false;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, last_pid);
    if (process == nullptr) {
      // Already gone.
      std::printf("waitexit ok\n");
      return true;
    }
    const DWORD waited = WaitForSingleObject(process, ms);
    CloseHandle(process);
    std::printf(waited == WAIT_OBJECT_0 ? "waitexit ok\n" : "waitexit timeout\n");
    return waited == WAIT_OBJECT_0;
  }
  if (action == "run") {
    const DWORD ms = std::strtoul(next("milliseconds"), nullptr, 10);
    std::string command = next("command line");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      std::printf("run error %lu\n", GetLastError());
      return false;
    }
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, ms);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (waited != WAIT_OBJECT_0) {
      std::printf("run timeout\n");
      return false;
    }
    std::printf("run exit %lu\n", code);
    return true;
  }
  if (service.handle() == nullptr) {
    std::printf("%s error %lu\n", action.c_str(), service.error());
    return false;
  }
  if (action == "start") {
    if (StartServiceA(service.handle(), 0, nullptr)) {
      std::printf("start ok\n");
      return true;
    }
    std::printf("start error %lu\n", GetLastError());
    return false;
  }
  if (action == "wait") {
    const DWORD state = std::strtoul(next("state"), nullptr, 10);
    const DWORD ms = std::strtoul(next("milliseconds"), nullptr, 10);
    const DWORD begin = GetTickCount();
    SERVICE_STATUS_PROCESS status{};
    for (;;) {
      if (!service.Query(&status)) {
        std::printf("wait error %lu\n", GetLastError());
        return false;
      }
      if (status.dwCurrentState == state) {
        std::printf("wait ok %s\n", Describe(status).c_str());
        return true;
      }
      if (GetTickCount() - begin > ms) {
        std::printf("wait timeout %s\n", Describe(status).c_str());
        return false;
      }
      Sleep(20);
    }
  }
  if (action == "control") {
    const DWORD code = std::strtoul(next("code"), nullptr, 10);
    // The process is noted before the control: a stop may be complete (process id 0) by the
    // time a later "wait" first looks, and "waitexit" must still know which process to await.
    SERVICE_STATUS_PROCESS before{};
    service.Query(&before);
    SERVICE_STATUS status{};
    if (ControlService(service.handle(), code, &status)) {
      std::printf("control ok %s\n", Describe(status).c_str());
      return true;
    }
    std::printf("control error %lu\n", GetLastError());
    return false;
  }
  if (action == "config") {
    DWORD needed = 0;
    QueryServiceConfigA(service.handle(), nullptr, 0, &needed);
    std::string buffer(needed, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigA(service.handle(), config, needed, &needed)) {
      std::printf("config error %lu\n", GetLastError());
      return false;
    }
    std::string dependencies;
    for (const char* d = config->lpDependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1) {
      if (!dependencies.empty()) dependencies += '/';
      dependencies.append(d);
    }
    auto text = [](const char* s) { return s != nullptr ? s : "(null)"; };
    std::printf("config type=%lu start=%lu error=%lu path=<%s> group=<%s> tag=%lu dependencies=<%s> account=<%s> display=<%s>\n",
                config->dwServiceType, config->dwStartType, config->dwErrorControl, text(config->lpBinaryPathName),
                text(config->lpLoadOrderGroup), config->dwTagId, dependencies.c_str(),
                text(config->lpServiceStartName), text(config->lpDisplayName));
    return true;
  }
  if (action == "query") {
    SERVICE_STATUS_PROCESS status{};
    if (!service.Query(&status)) {
      std::printf("query error %lu\n", GetLastError());
      return false;
    }
    std::printf("query %s\n", Describe(status).c_str());
    return true;
  }
  std::printf("unknown action %s\n", action.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Service service;
  for (int i = 1; i < argc; ++i) {
    const bool may_fail = argv[i][0] == '?';
    if (!Act(service, argc, argv, &i) && !may_fail) return 1;
  }
  return 0;
}
