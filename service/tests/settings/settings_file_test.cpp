// The settings file's lines, parsed from memory.

#include "settings_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace venkoip {
namespace {

// Keeps zero bytes inside the literal. Here the sizes leave the literal's terminator out, since a
// line in a file has none: 11 covers "siteID=a", the zero, "b" and the line feed.
std::string Z(const char* data, std::size_t size) { return std::string(data, size); }

// A line counts only if the text before its first '=' equals the name, ignoring case but not
// blanks. The value is the rest up to the line end, without a CR that closes the line.
TEST(FindSetting, Lines) {
  const struct {
    const char* label;
    std::string text;
    std::optional<std::string> site;  // what the text gives "siteID"
  } cases[] = {
      {"one line", "siteID=shop-berlin\n", "shop-berlin"},
      {"last line without a line end", "host=h\nsiteID=s", "s"},
      {"Windows line ends", "# c\r\nsiteID=s\r\ninterval=5\r\n", "s"},
      {"a CR that ends the last line", "siteID=s\r", "s"},
      {"a CR inside the value stays", "siteID=a\rb\n", "a\rb"},
      {"blanks around the value stay", "siteID= a b \n", " a b "},
      {"quotes stay", "siteID=\"s\"\n", "\"s\""},
      {"split at the first '='", "siteID=a=b\n", "a=b"},
      {"'#' inside the value stays", "siteID=a#b\n", "a#b"},
      {"empty value", "siteID=\n", ""},
      {"zero byte inside the value stays", Z("siteID=a\0b\n", 11), Z("a\0b", 3)},
      {"name without regard to case", "SITEID=s\n", "s"},
      {"the last line counts", "siteID=a\nsiteID=b\n", "b"},
      {"comment", "#siteID=s\n", std::nullopt},
      {"a blank before '#' makes no comment, and no name either", " #siteID=s\n", std::nullopt},
      {"blank inside the name", "siteID =s\n", std::nullopt},
      {"blank before the name", " siteID=s\n", std::nullopt},
      {"longer name", "siteIDs=s\n", std::nullopt},
      {"shorter name", "site=s\n", std::nullopt},
      {"line without '='", "siteID\n", std::nullopt},
      {"only empty lines", "\n\r\n\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"a later comment changes nothing", "siteID=a\n#siteID=b\n", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares optionals, so a line with an empty value ("siteID=" gives "") stays distinct from
    // no matching line (nullopt).
    EXPECT_EQ(FindSetting(c.text, "siteID"), c.site);
  }
}

TEST(FindSetting, EachNameFindsItsOwnLine) {
  const std::string text = "siteID=s\nhost=reports.example.net\n\n# interval in minutes\ninterval=5\n";
  EXPECT_EQ(FindSetting(text, "siteID"), "s");
  EXPECT_EQ(FindSetting(text, "host"), "reports.example.net");
  EXPECT_EQ(FindSetting(text, "interval"), "5");
  EXPECT_EQ(FindSetting(text, "other"), std::nullopt);
  // An empty name must not match the blank line or the comment in this text. It matches only a
  // line that starts with '=', as the next check shows.
  EXPECT_EQ(FindSetting(text, ""), std::nullopt);
  EXPECT_EQ(FindSetting("=x\n", ""), "x");
}

}  // namespace
}  // namespace venkoip
