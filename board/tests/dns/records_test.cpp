// What a site's name must hold, as a table over the site as stored and the configuration.
#include <gtest/gtest.h>

#include "dns/records.h"

namespace venkoip::board {
namespace {

// Each row's whole text is compared, so a surplus or missing record fails as surely as a wrong
// one.
TEST(DnsRecords, TheNameHoldsTheCurrentAddressByFamilyAndTheStateWhenAsked) {
  constexpr TimeMs kLast = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  struct Row {
    const char* label;
    const char* address;
    State state;
    bool txt;
    // Acts on kDown alone: the late row sets it and still expects its A record. It takes away the
    // address but not the TXT record.
    bool remove_when_down;
    // A bare "ttl 60" means the name holds no records.
    const char* records;
  };
  const Row rows[] = {
      {"ipv4", "192.0.2.1", State::kUp, false, false, "ttl 60\nA 192.0.2.1"},
      {"ipv6 in its shortest form", "2001:DB8:0:0::1", State::kUp, false, false,
       "ttl 60\nAAAA 2001:db8::1"},
      {"late keeps its address", "192.0.2.1", State::kLate, false, true, "ttl 60\nA 192.0.2.1"},
      {"down, kept", "192.0.2.1", State::kDown, false, false, "ttl 60\nA 192.0.2.1"},
      {"down, removed", "192.0.2.1", State::kDown, false, true, "ttl 60"},
      {"text follows the state", "192.0.2.1", State::kLate, true, false,
       "ttl 60\nA 192.0.2.1\nTXT state=late last=2026-01-01T00:00:00Z"},
      {"down, removed, text stays", "2001:db8::2", State::kDown, true, true,
       "ttl 60\nTXT state=down last=2026-01-01T00:00:00Z"},
      {"no address the board made", "not-an-address", State::kUp, false, false, "ttl 60"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Site site;
    site.id = "shop";
    site.address = row.address;
    site.state = row.state;
    // The TXT record's last= is this time in whole UTC seconds, so 1'767'225'600'000 ms reads
    // 2026-01-01T00:00:00Z.
    site.last_report = kLast;
    DnsConfig config;
    config.txt = row.txt;
    config.remove_when_down = row.remove_when_down;
    const DnsName name = DesiredRecords(site, "shop", config);
    EXPECT_EQ(name.label, "shop");
    EXPECT_EQ(RecordsText(name, 60), row.records);
  }
}

TEST(DnsRecords, TheTextOfTheRecordsTellsEveryDifference) {
  DnsName a{"x", {"192.0.2.1"}, {}, std::nullopt};
  // The same IPv4 text stands in the AAAA list, so only the record type can tell this name from
  // the one above.
  DnsName aaaa{"x", {}, {"192.0.2.1"}, std::nullopt};
  DnsName none{"x", {}, {}, std::nullopt};
  // A TXT record holding an empty string is present, unlike std::nullopt, and the text must keep
  // the two apart.
  DnsName empty_txt{"x", {}, {}, std::string()};
  EXPECT_NE(RecordsText(a, 60), RecordsText(aaaa, 60));
  EXPECT_NE(RecordsText(a, 60), RecordsText(a, 61));
  EXPECT_NE(RecordsText(none, 60), RecordsText(empty_txt, 60));
  EXPECT_NE(RecordsText(none, 60), "");
}

}  // namespace
}  // namespace venkoip::board
