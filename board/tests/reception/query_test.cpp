#include "reception/query.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace venkoip::board {
namespace {

TEST(ReportTarget, ReadsIdentifierBytesAndInterval) {
  struct Case {
    std::string target;
    std::string site;
    std::int32_t interval;
  };
  std::string all_encoded;  // the longest identifier, every byte sent as %XX
  for (int i = 0; i < 256; ++i) all_encoded += "%41";
  const Case cases[] = {
      {"/ip/auto.php?siteID=shop-12&interval=15", "shop-12", 15},
      {"/ip/auto.php?interval=15&siteID=shop-12", "shop-12", 15},
      // What the service sends unencoded stays part of the identifier.
      {"/ip/auto.php?siteID=a&b=c&interval=1", "a&b=c", 1},
      {"/ip/auto.php?siteID=x&interval=3&interval=5", "x&interval=3", 5},
      {"/ip/auto.php?interval=5&siteID=x&interval=3", "x&interval=3", 5},
      {"/ip/auto.php?siteID=100%&interval=1", "100%", 1},
      {"/ip/auto.php?siteID=%zz%4&interval=1", "%zz%4", 1},
      // Percent-encoded bytes become the bytes themselves, whatever they are.
      {"/ip/auto.php?siteID=caf%C3%A9%20%00%ff&interval=1", std::string("caf\xC3\xA9 \0\xFF", 8), 1},
      {"/ip/auto.php?siteID=%41%6a&interval=1", "Aj", 1},
      {"/ip/auto.php?siteID=a&interval=2147483647", "a", 2147483647},
      {"/ip/auto.php?siteID=a&interval=0007", "a", 7},
      {"/ip/auto.php?siteID=" + std::string(256, 'x') + "&interval=1", std::string(256, 'x'), 1},
      {"/ip/auto.php?siteID=" + all_encoded + "&interval=1", std::string(256, 'A'), 1},
  };
  for (const Case& c : cases) {
    auto result = parse_report_target(c.target);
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
    EXPECT_EQ(reason_name(std::get<Reason>(result)), reason_name(c.reason)) << c.target;
  }
}

TEST(Reasons, EachHasItsOwnNameAndAClientErrorStatus) {
  std::set<std::string_view> names;
  for (Reason reason : kAllReasons) {
    EXPECT_TRUE(names.insert(reason_name(reason)).second) << reason_name(reason);
    EXPECT_GE(reason_status(reason), 400);
    EXPECT_LT(reason_status(reason), 500);
    EXPECT_FALSE(reason_phrase(reason).empty());
    EXPECT_FALSE(reason_text(reason).empty());
  }
}

}  // namespace
}  // namespace venkoip::board
