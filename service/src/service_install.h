#pragma once
// Installing and removing the service from the command line ("INSTALL", "UNINSTALL",
// "SILENT") and the dialogs that report the outcome.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/install_platform.h"

namespace venkoip {

inline constexpr char kServiceName[] = "VenkoIP";
inline constexpr char kServiceDisplayName[] = "VenkoIP";

struct InstallSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;

  bool operator==(const InstallSwitches&) const = default;
};

// Whether arg is the switch name: "-" or "/" followed by exactly the name, compared without
// regard to case by the user's default locale.
bool IsSwitch(const std::string& arg, const std::string& name);

// Looks for the switches among all of args (the command line's arguments after the program
// name), wherever they stand; every other argument is ignored.
InstallSwitches ParseInstallSwitches(const std::vector<std::string>& args);

// The record that installation passes to CreateServiceA: "VenkoIP", own process and
// interactive, automatic start, normal error control, the quoted executable path with no
// arguments, no group, tag, dependencies or account, an empty password.
ServiceRecord RegistrationRecord(const std::string& executable_path);

// The system's error text of a failed call: "System Error.  Code: %d.\r\n%s", or "A call to
// an OS function failed" when the system reported no error number.
std::string OSErrorMessage(std::uint32_t code, const std::string& system_text);

// Registers the service; shows the failure dialog when the service cannot be created, and the
// success dialog unless silent. Raises EOSError when the manager cannot be opened.
void InstallService(InstallPlatform& platform, bool silent);

// Marks the service for deletion without stopping it; dialogs and EOSError as above.
void UninstallService(InstallPlatform& platform, bool silent);

// Carries out "INSTALL" (which wins) or "UNINSTALL" and returns true; returns false, having
// done nothing, when neither is given and the program is to run as the service. Raises
// EOSError when the service control manager cannot be opened.
bool RunInstallSwitches(const std::vector<std::string>& args, InstallPlatform& platform);

}  // namespace venkoip
