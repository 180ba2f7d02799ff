/*
 * Connects the portable service code to the Win32 service functions. StartDispatcher stores the
 * service main and blocks while the system runs it through a trampoline on another thread;
 * RegisterHandler does the same for control codes, and SetStatus copies each report into the Win32
 * record. The two stored pointers are shared by the whole process.
 */
#include "platform/service_control.h"

#include <windows.h>

#include <vector>

namespace venkoip {

namespace {

// The manager calls plain WINAPI functions without a context argument, so the portable
// entry points are kept here; a process connects one service, once.
ServiceMainFunction the_service_main = nullptr;
ControlCallback the_control_callback = nullptr;

void WINAPI ServiceMainTrampoline(DWORD argc, LPSTR* argv) {
  std::vector<std::string> args;
  try {
    for (DWORD i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  } catch (...) {
    // No exception may pass into the system code that called this function.
    return;
  }
  the_service_main(args);
}

void WINAPI ControlTrampoline(DWORD code) { the_control_callback(code); }

class Win32ServiceControl : public ServiceControl {
 public:
  std::uint32_t StartDispatcher(const std::string& name, ServiceMainFunction service_main) override {
    the_service_main = service_main;
    // The table takes a non-const name, so it gets a writable, terminated copy, which lives until
    // the dispatcher returns.
    std::vector<char> service_name(name.begin(), name.end());
    service_name.push_back('\0');
    // The null entry marks the end of the table.
    SERVICE_TABLE_ENTRYA table[] = {{service_name.data(), &ServiceMainTrampoline}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) return 0;
    return GetLastError();
  }

  ServiceStatusHandle RegisterHandler(const std::string& name, ControlCallback handler,
                                      std::uint32_t* error) override {
    // Stored before registering, since a control code can arrive as soon as the handler is known
    // to the manager.
    the_control_callback = handler;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(name.c_str(), &ControlTrampoline);
    *error = handle == nullptr ? GetLastError() : 0;
    return reinterpret_cast<ServiceStatusHandle>(handle);
  }

  std::uint32_t SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_exit_code;
    record.dwCheckPoint = status.checkpoint;
    record.dwWaitHint = status.wait_hint;
    if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record)) return 0;
    return GetLastError();
  }

  bool SameName(const std::string& a, const std::string& b) override {
    // CompareStringA returns 0 on failure, which differs from CSTR_EQUAL, so a failed comparison
    // counts as unequal names.
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
  }
};

}  // namespace

ServiceControl& SystemServiceControl() {
  static Win32ServiceControl control;
  return control;
}

}  // namespace venkoip
