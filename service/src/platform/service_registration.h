#pragma once
// Registering and removing a service with the service control manager (OpenSCManagerA,
// CreateServiceA, OpenServiceA, DeleteService, CloseServiceHandle). Every call that can fail
// stores the system's error number of that very call in *error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace venkoip {

using ScHandle = std::uintptr_t;

inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceInteractiveProcess = 0x100;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// The arguments of CreateServiceA after the manager's handle, field for field.
struct ServiceRecord {
  std::string service_name;
  std::string display_name;
  std::uint32_t desired_access = 0;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::string binary_path;
  std::string load_order_group;  // passed as a text, also when empty
  bool request_tag = false;      // false: a null pointer for the tag
  std::vector<std::string> dependencies;
  std::optional<std::string> account;  // none: a null pointer, the LocalSystem account
  std::string password;

  bool operator==(const ServiceRecord&) const = default;
};

class ServiceRegistration {
 public:
  virtual ~ServiceRegistration() = default;
  // The local machine's manager, default database. Returns the handle, or 0.
  virtual ScHandle OpenManager(std::uint32_t access, std::uint32_t* error) = 0;
  // Returns the new service's handle, or 0.
  virtual ScHandle Create(ScHandle manager, const ServiceRecord& record, std::uint32_t* error) = 0;
  // Returns the service's handle, or 0.
  virtual ScHandle Open(ScHandle manager, const std::string& name, std::uint32_t access,
                        std::uint32_t* error) = 0;
  // Marks the service for deletion. Returns whether that succeeded.
  virtual bool Delete(ScHandle service, std::uint32_t* error) = 0;
  virtual void Close(ScHandle handle) = 0;
  // The full path of the program's own executable file as the system reports it.
  virtual std::string ExecutablePath() = 0;
};

}  // namespace venkoip
