// The site table around the rules: the site limit, the address history, and the deadlines it
// hands to the schedule.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sites/registry.h"

namespace venkoip::board {
namespace {

constexpr TimeMs kT0 = 1'765'000'000'000;

// Mirrors what a schedule would hold: the latest deadline for each site, with an empty optional
// removing the entry. A count of 0 in the tests therefore means that the site has no deadline
// pending.
class RecordingSink final : public DeadlineSink {
 public:
  void SetDeadline(const std::string& site, std::optional<TimeMs> at) override {
    if (at) {
      deadlines[site] = *at;
    } else {
      deadlines.erase(site);
    }
  }
  std::map<std::string, TimeMs> deadlines;
};

// The interval is fixed at 1 minute, so a report at T is next expected at T + 60,000 ms; the
// deadline sums in the tests below rest on this.
Report At(const std::string& site, TimeMs time, std::string address = "192.0.2.1") {
  return Report{site, std::move(address), 1, time};
}

TEST(Registry, RefusesANewSiteBeyondTheLimitButKeepsTakingKnownOnes) {
  Registry registry(Rules{}, 2, nullptr);
  ASSERT_TRUE(registry.Apply(At("a", kT0)));
  ASSERT_TRUE(registry.Apply(At("b", kT0)));
  EXPECT_FALSE(registry.Apply(At("c", kT0))) << "a third site";
  EXPECT_FALSE(registry.Contains("c"));
  // The table is full (2 of 2), yet a known site adds no entry, so its report is still applied and
  // its count goes from 1 to 2.
  std::optional<Change> again = registry.Apply(At("a", kT0 + 60'000));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_site);
  EXPECT_EQ(again->site.reports, 2u);
  EXPECT_EQ(registry.Size(), 2u);
}

TEST(Registry, AddressHistoryHasFirstAndLastSeenAndIsBounded) {
  Registry registry(Rules{}, 10, nullptr);
  ASSERT_TRUE(registry.Apply(At("s", kT0, "10.0.0.1")));
  ASSERT_TRUE(registry.Apply(At("s", kT0 + 1000, "10.0.0.2")));
  ASSERT_TRUE(registry.Apply(At("s", kT0 + 2000, "10.0.0.1")));
  // This is a copy, which later calls to Apply do not change, so the site is fetched again after
  // the flood.
  Site site = *registry.Find("s");
  ASSERT_EQ(site.addresses.size(), 2u);
  EXPECT_EQ(site.addresses[0].address, "10.0.0.1");
  EXPECT_EQ(site.addresses[0].first_seen, kT0);
  EXPECT_EQ(site.addresses[0].last_seen, kT0 + 2000);
  EXPECT_EQ(site.addresses[1].address, "10.0.0.2");
  EXPECT_EQ(site.addresses[1].first_seen, kT0 + 1000);

  // A flood of addresses keeps the most recent ones: 10.0.0.2, seen least recently, goes
  // first, 10.0.0.1 (seen again at +2000) goes next.
  for (std::size_t i = 0; i < kMaxAddresses; ++i) {
    ASSERT_TRUE(registry.Apply(At("s", kT0 + 3000 + static_cast<TimeMs>(i),
                                  "203.0.113." + std::to_string(i))));
  }
  site = *registry.Find("s");
  EXPECT_EQ(site.addresses.size(), kMaxAddresses);
  EXPECT_EQ(site.addresses.front().address, "203.0.113.0");
  EXPECT_EQ(site.addresses.back().address, "203.0.113." + std::to_string(kMaxAddresses - 1));
}

TEST(Registry, KeepsTheScheduleToEachSitesNextDeadline) {
  RecordingSink sink;
  Registry registry(Rules{0}, 10, &sink);  // --grace 0: late at E, down at E + I
  ASSERT_TRUE(registry.Apply(At("a", kT0)));
  EXPECT_EQ(sink.deadlines.at("a"), kT0 + 60'000) << "late at the expected time";
  // The time given is exactly the deadline, which already counts as reached.
  ASSERT_TRUE(registry.Advance("a", kT0 + 60'000));
  EXPECT_EQ(sink.deadlines.at("a"), kT0 + 120'000) << "then down one interval later";
  ASSERT_TRUE(registry.Advance("a", kT0 + 120'000));
  EXPECT_EQ(sink.deadlines.count("a"), 0u) << "a down site waits for a report only";
  ASSERT_TRUE(registry.Apply(At("a", kT0 + 200'000)));
  EXPECT_EQ(sink.deadlines.at("a"), kT0 + 260'000);

  // A deadline taken too early (a report moved it meanwhile) changes nothing and comes back.
  EXPECT_FALSE(registry.Advance("a", kT0 + 250'000));
  // The report at +200,000 is due again at +260,000, so a call at +250,000 is 10 s early and the
  // deadline stays in the sink.
  EXPECT_EQ(sink.deadlines.at("a"), kT0 + 260'000);

  EXPECT_TRUE(registry.Forget("a"));
  EXPECT_EQ(sink.deadlines.count("a"), 0u);
  EXPECT_FALSE(registry.Forget("a"));
  EXPECT_FALSE(registry.Advance("a", kT0 + 300'000));
}

TEST(Registry, LoadedSitesGetTheirDeadlinesIncludingPassedOnes) {
  RecordingSink sink;
  Registry registry(Rules{0}, 10, &sink);
  Site late;
  late.id = "late";
  late.last_report = kT0;
  late.interval_min = 1;
  late.state = State::kLate;
  // Copied with the same times, so only the state decides that this site gets no deadline.
  Site down = late;
  down.id = "down";
  down.state = State::kDown;
  registry.Load({late, down});
  // Expected at +60,000 and already late, so what remains is down, one interval later. Load is
  // given no current time: the deadline follows from the stored fields, even if it has passed.
  EXPECT_EQ(sink.deadlines.at("late"), kT0 + 120'000);
  EXPECT_EQ(sink.deadlines.count("down"), 0u);
  EXPECT_EQ(registry.Sites().size(), 2u);
  EXPECT_EQ(registry.Sites().front().id, "down") << "sorted by identifier";
}

}  // namespace
}  // namespace venkoip::board
