/*
 * Checks that SiteLabel turns an identifier into a DNS label by lower-casing alone, refuses the
 * rest, and gives a reason exactly when it refuses.
 */
#include "dns/site_label.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace venkoip::board {
namespace {

TEST(SiteLabel, OnlyAHostNameLabelAsItStandsIsPublished) {
  struct Case {
    std::string id;
    std::optional<std::string> label;  // nothing: not published
  };
  // 63 characters is the longest DNS label. The last text needs its explicit length 3: without it
  // the string would end at the NUL and be a plain "a".
  const Case cases[] = {
      {"shop-berlin", "shop-berlin"},
      {"Shop", "shop"},
      {"0123", "0123"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::nullopt},
      {"", std::nullopt},
      {"a.b", std::nullopt},
      {"../x", std::nullopt},
      {"-x", std::nullopt},
      {"x-", std::nullopt},
      {"a b", std::nullopt},
      {"a_b", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string why;
    const std::optional<std::string> label = SiteLabel(c.id, &why);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(why.empty(), c.label.has_value()) << why;
  }
}

}  // namespace
}  // namespace venkoip::board
