/*
 * Turns command-line switches into one registration or removal of the service and reports the
 * outcome in a dialog. RunInstallSwitches parses the arguments and picks the operation, which
 * opens the manager, makes its one change, closes its handles and only then shows a dialog. A
 * manager that cannot be opened raises an exception, while a failed create, open or delete ends in
 * an error dialog and a normal return. System access goes through InstallPlatform, and no state is
 * kept between calls.
 */
#include "service_install.h"

#include <string_view>

#include "errors.h"
#include "platform/compare_text.h"

namespace venkoip {
namespace {

constexpr char kInformationCaption[] = "Information";
constexpr char kErrorCaption[] = "Error";

// Fills the one "%s" of a dialog text with the display name and the error text; both are
// quoted by the text itself.
std::string FailureText(std::string_view verb, const std::string& error_text) {
  return "Service \"" + std::string(kServiceDisplayName) + "\" failed to " + std::string(verb) +
         " with error: \"" + error_text + "\"";
}

ScHandle OpenManagerOrRaise(InstallPlatform& platform) {
  std::uint32_t error = 0;
  const ScHandle manager = platform.OpenManager(kScManagerAllAccess, &error);
  // Raised before any handle is held, so the callers have nothing to close when this escapes.
  if (manager == 0) throw EOSError(OSErrorMessage(error, platform.SystemText(error)), error);
  return manager;
}

}  // namespace

bool IsSwitch(const std::string& arg, const std::string& name) {
  // The empty test must come first, since arg[0] is read right after it.
  if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) return false;
  // Drops just one prefix character: "/install" matches INSTALL, but "--install" leaves "-install"
  // and does not.
  return SameTextIgnoringCase(arg.substr(1), name);
}

InstallSwitches ParseInstallSwitches(const std::vector<std::string>& args) {
  InstallSwitches switches;
  for (const auto& arg : args) {
    if (IsSwitch(arg, "INSTALL")) switches.install = true;
    if (IsSwitch(arg, "UNINSTALL")) switches.uninstall = true;
    if (IsSwitch(arg, "SILENT")) switches.silent = true;
  }
  return switches;
}

ServiceRecord RegistrationRecord(const std::string& executable_path) {
  ServiceRecord record;
  record.service_name = kServiceName;
  record.display_name = kServiceDisplayName;
  record.desired_access = kServiceAllAccess;
  record.service_type = kServiceWin32OwnProcess | kServiceInteractiveProcess;
  record.start_type = kServiceAutoStart;
  record.error_control = kServiceErrorNormal;
  // The quotes keep a path with spaces, such as one under "Program Files", readable as a single
  // program name.
  record.binary_path = "\"" + executable_path + "\"";
  return record;
}

std::string OSErrorMessage(std::uint32_t code, const std::string& system_text) {
  if (code == 0) return "A call to an OS function failed";
  // The number is shown as the signed 32-bit integer the system's functions declare.
  return "System Error.  Code: " + std::to_string(static_cast<std::int32_t>(code)) + ".\r\n" +
         system_text;
}

void InstallService(InstallPlatform& platform, bool silent) {
  const ScHandle manager = OpenManagerOrRaise(platform);
  std::uint32_t error = 0;
  const ScHandle service =
      platform.Create(manager, RegistrationRecord(platform.ExecutablePath()), &error);
  // A failed Create yields 0, which must not be closed. Its error number stays in the local
  // variable, so closing handles before the dialog cannot disturb it.
  if (service != 0) platform.Close(service);
  platform.Close(manager);
  if (service == 0) {
    platform.ShowMessageBox(kErrorCaption,
                            FailureText("install", OSErrorMessage(error, platform.SystemText(error))),
                            DialogIcon::kError);
  } else if (!silent) {
    platform.ShowMessageBox(kInformationCaption, "Service installed successfully",
                            DialogIcon::kInformation);
  }
}

void UninstallService(InstallPlatform& platform, bool silent) {
  const ScHandle manager = OpenManagerOrRaise(platform);
  std::uint32_t error = 0;
  const ScHandle service = platform.Open(manager, kServiceName, kServiceAllAccess, &error);
  // When Open fails, && skips Delete, so error still holds Open's number for the dialog below.
  const bool deleted = service != 0 && platform.Delete(service, &error);
  if (service != 0) platform.Close(service);
  platform.Close(manager);
  // Failure is tested before silent, so a silent run still shows the error dialog.
  if (!deleted) {
    platform.ShowMessageBox(
        kErrorCaption, FailureText("uninstall", OSErrorMessage(error, platform.SystemText(error))),
        DialogIcon::kError);
  } else if (!silent) {
    platform.ShowMessageBox(kInformationCaption, "Service uninstalled successfully",
                            DialogIcon::kInformation);
  }
}

bool RunInstallSwitches(const std::vector<std::string>& args, InstallPlatform& platform) {
  const InstallSwitches switches = ParseInstallSwitches(args);
  if (switches.install) {
    InstallService(platform, switches.silent);
  } else if (switches.uninstall) {
    UninstallService(platform, switches.silent);
  } else {
    return false;
  }
  // True means a switch was acted on, even if the operation failed and showed its dialog.
  return true;
}

}  // namespace venkoip
