/*
 * Checks how the request target of a report is turned into either a site identifier with an
 * interval or the one reason it is refused. The parser hands back a variant, so each table test
 * first asserts which alternative it holds and then reads it. The accepted targets fix what counts
 * as part of the identifier and which escapes become bytes; the refused ones fix which reason wins
 * when a target is wrong. The last test keeps the reasons' names distinct, on which the comparison
 * by name in the refusal test relies.
 */
#include "reception/query.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace venkoip::board {
namespace {

// The two parameters may come in either order, and the order decides where the identifier ends.
// With siteID first it runs to the last "&interval=", so "x&interval=3&interval=5" gives
// "x&interval=3" and 5; with interval first it takes everything that is left.
TEST(ReportTarget, ReadsIdentifierBytesAndInterval) {
  struct Case {
    std::string target;
    std::string site;
    std::int32_t interval;
  };
  // 256 escapes are 768 characters in the target and still an accepted identifier, so the length
  // limit counts decoded bytes.
  std::string all_encoded;  // the longest identifier, every byte escaped by the service
  for (int i = 0; i < 256; ++i) all_encoded += "%FF";
  const Case cases[] = {
      {"/ip/auto.php?siteID=shop-12&interval=15", "shop-12", 15},
      {"/ip/auto.php?interval=15&siteID=shop-12", "shop-12", 15},
      // What the service sends unencoded stays part of the identifier.
      {"/ip/auto.php?siteID=a&b=c&interval=1", "a&b=c", 1},
      {"/ip/auto.php?siteID=x&interval=3&interval=5", "x&interval=3", 5},
      {"/ip/auto.php?interval=5&siteID=x&interval=3", "x&interval=3", 5},
      {"/ip/auto.php?siteID=100%&interval=1", "100%", 1},
      {"/ip/auto.php?siteID=%zz%4&interval=1", "%zz%4", 1},
      // The service's own escapes (bytes it cannot send) become the bytes...
      {"/ip/auto.php?siteID=caf%C3%A9%20%00%FF%7F&interval=1", std::string("caf\xC3\xA9 \0\xFF\x7F", 9), 1},
      // ...and what it sent as it was stays so: these identifiers were "a%41", "a%2Fb", ...,
      // each a site of its own beside "aA", "a/b".
      {"/ip/auto.php?siteID=a%41&interval=1", "a%41", 1},
      {"/ip/auto.php?siteID=a%2Fb&interval=1", "a%2Fb", 1},
      {"/ip/auto.php?siteID=a/b&interval=1", "a/b", 1},
      {"/ip/auto.php?siteID=%2E%2E&interval=1", "%2E%2E", 1},
      {"/ip/auto.php?siteID=..&interval=1", "..", 1},
      {"/ip/auto.php?siteID=%ff%c3&interval=1", "%ff%c3", 1},
      {"/ip/auto.php?siteID=-rf&interval=1", "-rf", 1},
      {"/ip/auto.php?siteID=a&interval=2147483647", "a", 2147483647},
      {"/ip/auto.php?siteID=a&interval=0007", "a", 7},
      {"/ip/auto.php?siteID=" + std::string(256, 'x') + "&interval=1", std::string(256, 'x'), 1},
      {"/ip/auto.php?siteID=" + all_encoded + "&interval=1", std::string(256, '\xFF'), 1},
  };
  for (const Case& c : cases) {
    auto result = parse_report_target(c.target);
    // std::get throws on the wrong alternative, so a mismatch has to end the test here.
    ASSERT_TRUE(std::holds_alternative<ReportQuery>(result)) << c.target;
    EXPECT_EQ(std::get<ReportQuery>(result).site, c.site) << c.target;
    EXPECT_EQ(std::get<ReportQuery>(result).interval, c.interval) << c.target;
  }
}

TEST(ReportTarget, RefusesWithTheReason) {
  struct Case {
    std::string target;
    Reason reason;
  };
  // An interval is plain decimal digits from 1 to 2147483647, so one more is refused, and so is
  // "%35", because escapes are not decoded there. When interval comes first it is judged before
  // the site: "interval=x" alone is bad_interval, while "interval=5" alone is bad_site.
  const Case cases[] = {
      {"/", Reason::bad_path},
      {"/ip/auto.phpx?siteID=a&interval=1", Reason::bad_path},
      {"/ip/Auto.php?siteID=a&interval=1", Reason::bad_path},
      {"/ip/auto.php/?siteID=a&interval=1", Reason::bad_path},
      {"http://host/ip/auto.php?siteID=a&interval=1", Reason::bad_path},
      {"/ip/auto.php", Reason::bad_site},
      {"/ip/auto.php?", Reason::bad_site},
      {"/ip/auto.php?interval=5", Reason::bad_site},
      {"/ip/auto.php?siteID=&interval=5", Reason::bad_site},
      {"/ip/auto.php?interval=5&siteID=", Reason::bad_site},
      {"/ip/auto.php?interval=5&site=a", Reason::bad_site},
      {"/ip/auto.php?site=a&interval=5", Reason::bad_site},
      {"/ip/auto.php?siteID=a", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=0", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=-5", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=+5", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=2147483648", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=99999999999999999999999", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=0x10", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=5&x=1", Reason::bad_interval},
      {"/ip/auto.php?siteID=a&interval=%35", Reason::bad_interval},
      {"/ip/auto.php?interval=x&siteID=a", Reason::bad_interval},
      {"/ip/auto.php?interval=x", Reason::bad_interval},
      {"/ip/auto.php?siteID=" + std::string(257, 'x') + "&interval=1", Reason::too_long},
      {"/ip/auto.php?siteID=" + std::string(100000, 'x') + "&interval=1", Reason::too_long},
  };
  for (const Case& c : cases) {
    auto result = parse_report_target(c.target);
    ASSERT_TRUE(std::holds_alternative<Reason>(result)) << c.target;
    // Comparing names makes a failure print both reasons as words.
    EXPECT_EQ(reason_name(std::get<Reason>(result)), reason_name(c.reason)) << c.target;
  }
}

TEST(Reasons, EachHasItsOwnNameAndAClientErrorStatus) {
  std::set<std::string_view> names;
  for (Reason reason : kAllReasons) {
    // insert reports false for a name already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(names.insert(reason_name(reason)).second) << reason_name(reason);
    EXPECT_GE(reason_status(reason), 400);
    EXPECT_LT(reason_status(reason), 500);
    EXPECT_FALSE(reason_phrase(reason).empty());
    EXPECT_FALSE(reason_text(reason).empty());
  }
}

}  // namespace
}  // namespace venkoip::board
