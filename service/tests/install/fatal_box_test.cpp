/*
 * Checks the box shown for an exception that reaches a catch-all handler. A table fixes the
 * wording that FatalMessageText builds; the other tests throw, catch everything and pass
 * std::current_exception() to ShowFatalException with a fake platform that records the dialog. The
 * address in such a box depends on how the program was built, so these tests read it back out of
 * the shown text and use it to form the expected string.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "errors.h"
#include "fake_install_platform.h"
#include "fatal_box.h"
#include "platform/code_location.h"
#include "service_install.h"

namespace venkoip {
namespace {

using testing::FakeInstallPlatform;

struct TextCase {
  const char* label;
  const char* class_name;
  const char* module;
  std::uint32_t offset;
  std::string message;
  std::string expected;
};

// The offset shows as eight upper case hex digits, padded with zeros: 0x1A2B3 becomes 0001A2B3.
// Only a message whose very last character is a full stop is left alone, so "Stop!" becomes
// "Stop!." and after a closing line break the stop stands on a line of its own.
const TextCase kTextCases[] = {
    {"a message without a full stop gets one", "EOSError", "ip.exe", 0x1A2B3,
     "System Error.  Code: 5.\r\nAccess denied",
     "Exception EOSError in module ip.exe at 0001A2B3.\r\nSystem Error.  Code: 5.\r\n"
     "Access denied.\r\n"},
    {"a message ending in a full stop gets none", "EConvertError", "ip.exe", 0x10,
     "'' is not a valid integer value.",
     "Exception EConvertError in module ip.exe at 00000010.\r\n"
     "'' is not a valid integer value.\r\n"},
    {"an empty message gets no full stop", "Exception", "ip.exe", 0,
     "", "Exception Exception in module ip.exe at 00000000.\r\n\r\n"},
    {"other punctuation gets a full stop", "Exception", "ip.exe", 0xABCDEF01, "Stop!",
     "Exception Exception in module ip.exe at ABCDEF01.\r\nStop!.\r\n"},
    {"a message ending in a line break gets a full stop", "Exception", "x.dll", 0xFFFFFFFF,
     "text\r\n", "Exception Exception in module x.dll at FFFFFFFF.\r\ntext\r\n.\r\n"},
    {"an unknown module", "EOSError", "", 0x401000, "m",
     "Exception EOSError in module  at 00401000.\r\nm.\r\n"},
};

TEST(FatalBox, TextTable) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FatalMessageText(c.class_name, c.module, c.offset, c.message), c.expected);
  }
}

// Raised in a function of its own so that the test knows where the box must point.
[[gnu::noinline]] void RaiseConvertError() { throw EConvertError("'x' is not a valid integer value"); }

// Cut to 32 bits so that it compares with the eight digits a box can show.
std::uint32_t OffsetOf(const void* address) {
  return static_cast<std::uint32_t>(LocateCode(address).offset);
}

// The address of a function linked into this test program makes LocateCode name the test program
// itself.
std::string ThisModule() {
  return LocateCode(reinterpret_cast<const void*>(&RaiseConvertError)).module_file_name;
}

// "Exception X in module M at HHHHHHHH.\r\n": the address as a number.
std::uint32_t ShownOffset(const std::string& text) {
  // Skips the four characters of " at " and reads the eight digits behind them; the class and
  // module names in front must not contain " at " themselves.
  const auto at = text.find(" at ");
  EXPECT_NE(at, std::string::npos) << text;
  return static_cast<std::uint32_t>(std::stoul(text.substr(at + 4, 8), nullptr, 16));
}

TEST(FatalBox, ShowsTheClassTheModuleAndThePlaceOfARaisedException) {
  // rfind with position 0 matches only at the start, so the name may go on with an extension.
  ASSERT_EQ(ThisModule().rfind("install_tests", 0), 0u) << ThisModule();
  FakeInstallPlatform dialogs;
  try {
    RaiseConvertError();
  } catch (...) {
    ShowFatalException(std::current_exception(), dialogs);
  }
  ASSERT_EQ(dialogs.dialogs.size(), 1u);
  const auto& box = dialogs.dialogs[0];
  EXPECT_EQ(box.caption, "Application Error");
  EXPECT_EQ(box.icon, DialogIcon::kError);
  const std::uint32_t offset = ShownOffset(box.text);
  // The offset comes from the box itself, so this line proves everything but the address, which
  // the range below checks.
  EXPECT_EQ(box.text, FatalMessageText("EConvertError", ThisModule(), offset,
                                       "'x' is not a valid integer value"));
  // The return address of the exception's constructor lies inside the raising function.
  const std::uint32_t start = OffsetOf(reinterpret_cast<const void*>(&RaiseConvertError));
  EXPECT_GT(offset, start);
  // A loose bound, as the length of the function is not known here: with a start of 0x1500 the
  // offsets 0x1501 to 0x16FF pass.
  EXPECT_LT(offset, start + 512);
}

TEST(FatalBox, AManagerThatCannotBeOpenedEndsInTheBoxWithTheSystemErrorText) {
  FakeInstallPlatform platform;
  platform.open_manager_fails = true;
  platform.open_manager_error = 5;
  platform.system_texts[5] = "Access denied";
  try {
    RunInstallSwitches({"/INSTALL"}, platform);
    ADD_FAILURE() << "no exception";
  } catch (...) {
    ShowFatalException(std::current_exception(), platform);
  }
  ASSERT_EQ(platform.dialogs.size(), 1u);
  const auto& box = platform.dialogs[0];
  EXPECT_EQ(box.caption, "Application Error");
  EXPECT_EQ(box.icon, DialogIcon::kError);
  // The place of the throw lies in product code, so its eight digits are copied from the box and
  // only the text around them is compared.
  EXPECT_EQ(box.text, "Exception EOSError in module " + ThisModule() + " at " +
                          box.text.substr(box.text.find(" at ") + 4, 8) +
                          ".\r\nSystem Error.  Code: 5.\r\nAccess denied.\r\n");
}

struct ForeignCase {
  const char* label;
  void (*raise)();
};

// The text of the standard exception must not appear: both rows expect the class name "Exception"
// and no message.
const ForeignCase kForeignCases[] = {
    {"a standard exception", [] { throw std::runtime_error("not shown"); }},
    {"an integer", [] { throw 42; }},
};

TEST(FatalBox, AnythingElseShowsAsExceptionWithAnEmptyMessage) {
  for (const auto& c : kForeignCases) {
    SCOPED_TRACE(c.label);
    FakeInstallPlatform dialogs;
    try {
      c.raise();
    } catch (...) {
      ShowFatalException(std::current_exception(), dialogs);
    }
    ASSERT_EQ(dialogs.dialogs.size(), 1u);
    const std::string& text = dialogs.dialogs[0].text;
    EXPECT_EQ(text, FatalMessageText("Exception", ThisModule(), ShownOffset(text), ""));
  }
}

}  // namespace
}  // namespace venkoip
