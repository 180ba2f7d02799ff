/*
 * Fixes how command line arguments become the install, uninstall and silent flags. Each row passes
 * its arguments to ParseInstallSwitches and compares the flags one by one, so a failure names the
 * flag as well as the row. Taken together, the rows demand that an argument counts only if it is
 * one dash or slash followed by exactly the name, in upper or lower case, and that position and
 * repetition do not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_install.h"

namespace venkoip {
namespace {

struct SwitchCase {
  const char* label;
  std::vector<std::string> args;
  InstallSwitches expected;
};

// Members not named in an initializer keep their defaults, so a row also checks that no other flag
// was set.
constexpr InstallSwitches kNone{};
constexpr InstallSwitches kInstall{.install = true};
constexpr InstallSwitches kUninstall{.uninstall = true};
constexpr InstallSwitches kSilent{.silent = true};

// Install and uninstall may both come out set: the parser does not choose between them,
// RunInstallSwitches does, and there install wins.
const SwitchCase kSwitchCases[] = {
    {"no arguments", {}, kNone},
    {"dash, lower case", {"-install"}, kInstall},
    {"slash, mixed case", {"/Install"}, kInstall},
    {"slash, upper case", {"/INSTALL"}, kInstall},
    {"alternating case", {"-iNsTaLl"}, kInstall},
    {"no leading character", {"install"}, kNone},
    {"backslash is no switch character", {"\\INSTALL"}, kNone},
    {"two dashes", {"--install"}, kNone},
    {"anything behind the name", {"/INSTALLX"}, kNone},
    {"a blank behind the name", {"/INSTALL "}, kNone},
    {"a value behind the name", {"/INSTALL=1"}, kNone},
    {"a blank before the name", {"/ INSTALL"}, kNone},
    {"a prefix of the name", {"/INST"}, kNone},
    {"two switches in one argument", {"/install/silent"}, kNone},
    {"the switch character alone", {"/"}, kNone},
    {"a dash alone", {"-"}, kNone},
    {"an empty argument", {""}, kNone},
    {"uninstall", {"/UNINSTALL"}, kUninstall},
    {"uninstall, lower case with dash", {"-uninstall"}, kUninstall},
    {"uninstall with anything behind", {"/UNINSTALLED"}, kNone},
    {"silent alone", {"/SILENT"}, kSilent},
    {"silent, lower case", {"-silent"}, kSilent},
    {"silent with anything behind", {"/SILENTLY"}, kNone},
    {"install and uninstall are both seen", {"/INSTALL", "/UNINSTALL"},
     {.install = true, .uninstall = true}},
    {"install and silent", {"/INSTALL", "/SILENT"}, {.install = true, .silent = true}},
    {"switches wherever they stand", {"foo", "-Silent", "bar baz", "/uninstall", "x"},
     {.uninstall = true, .silent = true}},
    {"the last argument", {"a", "b", "-INSTALL"}, kInstall},
    {"a repeated switch", {"/install", "-INSTALL"}, kInstall},
    {"all three", {"-silent", "-uninstall", "-install"},
     {.install = true, .uninstall = true, .silent = true}},
};

TEST(InstallSwitches, TableOfArguments) {
  for (const auto& c : kSwitchCases) {
    SCOPED_TRACE(c.label);
    const InstallSwitches got = ParseInstallSwitches(c.args);
    EXPECT_EQ(got.install, c.expected.install);
    EXPECT_EQ(got.uninstall, c.expected.uninstall);
    EXPECT_EQ(got.silent, c.expected.silent);
  }
}

}  // namespace
}  // namespace venkoip
