#pragma once
// The service control manager as the service host needs it: connecting the process, registering
// the control handler and sending status reports. The Win32 implementation calls
// StartServiceCtrlDispatcherA, RegisterServiceCtrlHandlerA and SetServiceStatus; tests pass a
// fake manager that calls the entry points in-process.

#include <cstdint>
#include <string>
#include <vector>

namespace venkoip {

using ServiceStatusHandle = std::uintptr_t;

// Service-main: args[0] is the service name that the manager passes, the rest are the start
// arguments. Runs on a thread of the manager's dispatcher; must not throw.
using ServiceMainFunction = void (*)(const std::vector<std::string>& args) noexcept;

// The control handler: receives one control code; must neither throw nor block.
using ControlCallback = void (*)(std::uint32_t code) noexcept;

// The record of one status report, field for field as SetServiceStatus takes it.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Connects the calling thread to the service control manager with a one-entry service
  // table (name, service_main). Returns 0 once the service has reported stopped, or the
  // system's error number when the connection fails (1063 when the program was not started
  // by the manager).
  virtual std::uint32_t StartDispatcher(const std::string& name, ServiceMainFunction service_main) = 0;
  // Registers handler for the service name. Returns the status handle, or 0 with the
  // system's error number in *error.
  virtual ServiceStatusHandle RegisterHandler(const std::string& name, ControlCallback handler,
                                              std::uint32_t* error) = 0;
  // Sends one status report. Returns 0, or the system's error number.
  virtual std::uint32_t SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
  // Whether two service names are equal without regard to case, by the rules of the user's
  // default locale.
  virtual bool SameName(const std::string& a, const std::string& b) = 0;
};

// The machine's service control manager (Windows only).
ServiceControl& SystemServiceControl();

}  // namespace venkoip
