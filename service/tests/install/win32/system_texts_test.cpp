#include <gtest/gtest.h>

#include <string>

#include "platform/system_text.h"

namespace venkoip {
namespace {

// The system's own texts for the errors the installation reports, as this system shows them.
TEST(Win32SystemText, TextsOfTheInstallationErrorsAreTrimmed) {
  for (const std::uint32_t code : {5u, 1060u, 1072u, 1073u}) {
    SCOPED_TRACE(code);
    const std::string text = SystemMessageText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
    EXPECT_GT(static_cast<unsigned char>(text.back()), ' ');
  }
}

TEST(Win32SystemText, ANumberWithoutTextGivesAnEmptyText) {
  EXPECT_EQ(SystemMessageText(0x2FFFFFFF), "");
}

}  // namespace
}  // namespace venkoip
