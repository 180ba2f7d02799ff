/*
 * Runs the install and uninstall procedures against a fake platform that records the calls and
 * dialogs and can be told which step fails with which error number. Each table row arranges the
 * fake, passes its arguments to RunInstallSwitches and compares the result, the exact order of
 * calls and the dialogs. Two more tests look at the record handed to Create and at a manager that
 * cannot be opened, a failure that leaves as an EOSError instead of ending in an error dialog.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "errors.h"
#include "fake_install_platform.h"
#include "service_install.h"

namespace venkoip {
namespace {

using testing::FakeInstallPlatform;
using testing::ShownDialog;

const ShownDialog kInstalled{"Information", "Service installed successfully",
                             DialogIcon::kInformation};
const ShownDialog kUninstalled{"Information", "Service uninstalled successfully",
                               DialogIcon::kInformation};

// In the fake's log 0x100 is the manager's handle and 0x200 the service's. The order matters: the
// service handle is closed before the manager it came from.
const std::vector<std::string> kInstallCalls = {"OpenManager 0xF003F", "Create 0x100",
                                                "Close 0x200", "Close 0x100"};
const std::vector<std::string> kUninstallCalls = {
    "OpenManager 0xF003F", "Open 0x100 VenkoIP 0xF01FF", "Delete 0x200", "Close 0x200",
    "Close 0x100"};

// Takes the list by value, so the shared constant stays as it is. The added call is last because a
// dialog comes up only after both handles are closed; an open box would otherwise keep them open.
std::vector<std::string> With(std::vector<std::string> calls, const std::string& more) {
  calls.push_back(more);
  return calls;
}

// One run: arrange prepares the fake before the call, and the last three fields are what must be
// seen afterwards.
struct ProcedureCase {
  const char* label;
  std::vector<std::string> args;
  std::function<void(FakeInstallPlatform&)> arrange;
  bool handled;  // RunInstallSwitches' result
  std::vector<std::string> calls;
  std::vector<ShownDialog> dialogs;
};

// Rows without a failure need a real function here, since calling an empty std::function throws
// std::bad_function_call.
void Nothing(FakeInstallPlatform&) {}

// Read the call lists for the cleanup too: each handle that was opened is closed, whatever step
// fails. /SILENT drops the success dialog only; error dialogs appear with or without it.
const ProcedureCase kProcedureCases[] = {
    {"install", {"/INSTALL"}, Nothing, true, With(kInstallCalls, "ShowMessageBox Information"),
     {kInstalled}},
    {"install, silent", {"/INSTALL", "/SILENT"}, Nothing, true, kInstallCalls, {}},
    {"install and uninstall together install", {"-uninstall", "-install"}, Nothing, true,
     With(kInstallCalls, "ShowMessageBox Information"), {kInstalled}},
    {"install of an existing service",
     {"/INSTALL"},
     [](FakeInstallPlatform& p) {
       // Create yields no service handle when it fails, so the expected calls close 0x100 alone.
       p.create_fails = true;
       p.create_error = 1073;
       p.system_texts[1073] = "The specified service already exists";
     },
     true,
     {"OpenManager 0xF003F", "Create 0x100", "Close 0x100", "ShowMessageBox Error"},
     {{"Error",
       "Service \"VenkoIP\" failed to install with error: \"System Error.  Code: 1073.\r\n"
       "The specified service already exists\"",
       DialogIcon::kError}}},
    {"a failed install is shown also when silent",
     {"/SILENT", "/INSTALL"},
     [](FakeInstallPlatform& p) {
       // Same failure as in the row above, with the same calls and dialog expected although
       // /SILENT is given.
       p.create_fails = true;
       p.create_error = 1073;
       p.system_texts[1073] = "The specified service already exists";
     },
     true,
     {"OpenManager 0xF003F", "Create 0x100", "Close 0x100", "ShowMessageBox Error"},
     {{"Error",
       "Service \"VenkoIP\" failed to install with error: \"System Error.  Code: 1073.\r\n"
       "The specified service already exists\"",
       DialogIcon::kError}}},
    {"install failing without an error number",
     {"/INSTALL"},
     [](FakeInstallPlatform& p) { p.create_fails = true; },
     true,
     {"OpenManager 0xF003F", "Create 0x100", "Close 0x100", "ShowMessageBox Error"},
     {{"Error",
       "Service \"VenkoIP\" failed to install with error: \"A call to an OS function failed\"",
       DialogIcon::kError}}},
    {"install failing with a number the system has no text for",
     {"/INSTALL"},
     [](FakeInstallPlatform& p) {
       // The number is shown as a signed 32-bit value: 0xC0000005 is 3221225477, less 4294967296
       // gives -1073741819. With no text for it the message ends in its line break, directly
       // before the closing quote.
       p.create_fails = true;
       p.create_error = 0xC0000005;
     },
     true,
     {"OpenManager 0xF003F", "Create 0x100", "Close 0x100", "ShowMessageBox Error"},
     {{"Error",
       "Service \"VenkoIP\" failed to install with error: \"System Error.  Code: -1073741819.\r\n\"",
       DialogIcon::kError}}},
    {"uninstall", {"/UNINSTALL"}, Nothing, true,
     With(kUninstallCalls, "ShowMessageBox Information"), {kUninstalled}},
    {"uninstall, silent", {"-Uninstall", "-Silent"}, Nothing, true, kUninstallCalls, {}},
    {"uninstall of a missing service",
     {"/UNINSTALL", "/SILENT"},
     [](FakeInstallPlatform& p) {
       // The manager is open but the service is not, so Delete must not be called and only 0x100
       // is closed.
       p.open_service_fails = true;
       p.open_service_error = 1060;
       p.system_texts[1060] = "The specified service does not exist as an installed service";
     },
     true,
     {"OpenManager 0xF003F", "Open 0x100 VenkoIP 0xF01FF", "Close 0x100", "ShowMessageBox Error"},
     {{"Error",
       "Service \"VenkoIP\" failed to uninstall with error: \"System Error.  Code: 1060.\r\n"
       "The specified service does not exist as an installed service\"",
       DialogIcon::kError}}},
    {"uninstall of a service already marked for deletion",
     {"/UNINSTALL"},
     [](FakeInstallPlatform& p) {
       // Here both handles were opened before the failure, so the calls equal those of a
       // successful removal and only the dialog differs.
       p.delete_fails = true;
       p.delete_error = 1072;
       p.system_texts[1072] = "The specified service has been marked for deletion";
     },
     true,
     With(kUninstallCalls, "ShowMessageBox Error"),
     {{"Error",
       "Service \"VenkoIP\" failed to uninstall with error: \"System Error.  Code: 1072.\r\n"
       "The specified service has been marked for deletion\"",
       DialogIcon::kError}}},
    {"neither switch: run as the service", {"/SILENT", "install", "/INSTALLX"}, Nothing, false,
     {}, {}},
    {"no arguments: run as the service", {}, Nothing, false, {}, {}},
};

TEST(InstallProcedures, TableOfRuns) {
  for (const auto& c : kProcedureCases) {
    SCOPED_TRACE(c.label);
    // A new fake for each row, or the calls and dialogs of earlier rows would add up.
    FakeInstallPlatform platform;
    c.arrange(platform);
    EXPECT_EQ(RunInstallSwitches(c.args, platform), c.handled);
    EXPECT_EQ(platform.calls, c.calls);
    EXPECT_EQ(platform.dialogs, c.dialogs);
  }
}

TEST(InstallProcedures, RegistersExactlyTheRecord) {
  FakeInstallPlatform platform;
  // The path has blanks on purpose: the record must hold it in quotes, as Windows may otherwise
  // take the part before a blank for the program.
  platform.executable_path = "C:\\Program Files\\Venko Apps\\ip.exe";
  ASSERT_TRUE(RunInstallSwitches({"/INSTALL", "/SILENT"}, platform));
  ASSERT_EQ(platform.created.size(), 1u);
  const ServiceRecord& r = platform.created[0];
  EXPECT_EQ(r.service_name, "VenkoIP");
  EXPECT_EQ(r.display_name, "VenkoIP");
  EXPECT_EQ(r.desired_access, 0xF01FFu);
  EXPECT_EQ(r.service_type, 0x110u);
  EXPECT_EQ(r.start_type, 2u);
  EXPECT_EQ(r.error_control, 1u);
  EXPECT_EQ(r.binary_path, "\"C:\\Program Files\\Venko Apps\\ip.exe\"");
  EXPECT_EQ(r.load_order_group, "");
  EXPECT_FALSE(r.request_tag);
  EXPECT_TRUE(r.dependencies.empty());
  // Without an account name CreateServiceA registers the service under LocalSystem.
  EXPECT_FALSE(r.account.has_value());
  EXPECT_EQ(r.password, "");
}

struct ManagerFailureCase {
  const char* label;
  std::vector<std::string> args;
  std::uint32_t error;
  const char* message;
};

// /SILENT makes no difference here, and error 0 stands for a failure without a number, which has a
// fixed message of its own.
const ManagerFailureCase kManagerFailures[] = {
    {"install without the right to open the manager", {"/INSTALL"}, 5,
     "System Error.  Code: 5.\r\nAccess denied"},
    {"silent install without the right", {"/INSTALL", "/SILENT"}, 5,
     "System Error.  Code: 5.\r\nAccess denied"},
    {"uninstall without the right", {"-uninstall"}, 5, "System Error.  Code: 5.\r\nAccess denied"},
    {"a failure with no error number", {"/INSTALL"}, 0, "A call to an OS function failed"},
};

TEST(InstallProcedures, AManagerThatCannotBeOpenedRaisesEOSErrorAndShowsNoDialog) {
  for (const auto& c : kManagerFailures) {
    SCOPED_TRACE(c.label);
    FakeInstallPlatform platform;
    platform.open_manager_fails = true;
    platform.open_manager_error = c.error;
    // Set for the row with error 0 as well, whose expected message shows that this text is not
    // used there.
    platform.system_texts[5] = "Access denied";
    try {
      RunInstallSwitches(c.args, platform);
      // Reached only when nothing was thrown; an exception of another type passes the handler
      // below and fails the test in GoogleTest.
      ADD_FAILURE() << "no exception";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode(), c.error);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EOSError");
    }
    // No Close may follow, because there is no handle to close.
    EXPECT_EQ(platform.calls, std::vector<std::string>{"OpenManager 0xF003F"});
    EXPECT_TRUE(platform.dialogs.empty());
  }
}

}  // namespace
}  // namespace venkoip
