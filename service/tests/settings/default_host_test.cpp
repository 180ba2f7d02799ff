#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "settings.h"

namespace venkoip {
namespace {

TEST(DefaultReportHost, ComesFromTheBuildConfiguration) {
  EXPECT_EQ(std::string(DefaultReportHost), VENKOIP_EXPECTED_DEFAULT_HOST);
}

// The default is a plain host name: no scheme, port, path, blank or control character.
TEST(DefaultReportHost, IsAPlainHostName) {
  const std::string host = DefaultReportHost;
  ASSERT_FALSE(host.empty());
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(std::isalnum(byte) || c == '.' || c == '-') << "character " << int{byte};
  }
}

}  // namespace
}  // namespace venkoip
