/*
 * Checks the two steps that turn a system error into a message: trimming the end of the system's
 * text and joining that text with the error number.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/system_text.h"
#include "service_install.h"

namespace venkoip {
namespace {

struct TrimCase {
  const char* label;
  std::string text;
  std::string expected;
};

// Trimming works from the end only. The 0xE9 row guards against signed char, where that byte is
// -23 and would count as a control character.
const TrimCase kTrimCases[] = {
    {"the system's ending", "Access is denied.\r\n", "Access is denied"},
    {"several stops and blanks", "Text. . .  \t\r\n", "Text"},
    {"inner stops stay", "A.B. C", "A.B. C"},
    {"nothing to remove", "Plain", "Plain"},
    {"empty", "", ""},
    {"only stops and controls", ".\r\n.\x01 ", ""},
    {"a character above 0x7F stays", "Caf\xE9\r\n", "Caf\xE9"},
};

TEST(SystemText, TrimTable) {
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TrimSystemText(c.text), c.expected);
  }
}

struct ErrorTextCase {
  const char* label;
  std::uint32_t code;
  std::string system_text;
  std::string expected;
};

// Code 0 ignores the text. 0x80070005 is 2147942405, less 4294967296 gives -2147024891.
const ErrorTextCase kErrorTextCases[] = {
    {"a number with its text", 5, "Access denied", "System Error.  Code: 5.\r\nAccess denied"},
    {"a number without text", 10060, "", "System Error.  Code: 10060.\r\n"},
    {"no number", 0, "ignored", "A call to an OS function failed"},
    {"a number above 2^31 is shown signed", 0x80070005, "x",
     "System Error.  Code: -2147024891.\r\nx"},
};

TEST(SystemText, OSErrorMessageTable) {
  for (const auto& c : kErrorTextCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OSErrorMessage(c.code, c.system_text), c.expected);
  }
}

}  // namespace
}  // namespace venkoip
