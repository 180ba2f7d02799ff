// The state rules as one table: each row is a site's history of reports and one look at a
// later time, on the injected time of the reports and of the look (no real clock at all).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sites/rules.h"

namespace venkoip::board {
namespace {

constexpr TimeMs kT0 = 1'765'000'000'000;  // any instant; rows count seconds from it
constexpr TimeMs S(double seconds) { return kT0 + static_cast<TimeMs>(seconds * 1000); }
constexpr std::uint32_t kMaxInterval = 2147483647;

struct Sent {
  double at;  // seconds after kT0
  std::uint32_t interval_min;
  std::string address = "192.0.2.1";
};

struct Row {
  const char* name;
  std::optional<std::int64_t> grace_s;  // --grace; none: 10% and at least 60 s
  std::vector<Sent> reports;
  double look_at;  // seconds after kT0
  State state;
  // Every event the history gave, as "<event>@<seconds> <address>[ <previous>]", an
  // interval event as "interval@<seconds> <new>/<previous>", a conflict as
  // "conflict@<seconds> <address> <other> <addresses>".
  std::vector<std::string> events;
  std::uint32_t max_interval = kMaxInterval;  // --max-interval
  // The board was not listening until then (seconds after kT0): Rearm before the first
  // report sent after it.
  std::optional<double> back_at = std::nullopt;
};

std::string Describe(const Event& e) {
  std::string text = std::string(EventName(e.kind)) + "@" + std::to_string((e.time - kT0) / 1000);
  if (e.kind == EventKind::kInterval) {
    return text + " " + std::to_string(e.value) + "/" + std::to_string(e.previous_value);
  }
  text += " " + e.address;
  if (e.kind == EventKind::kAddress) text += " " + e.previous_address;
  if (e.kind == EventKind::kConflict) text += " " + e.previous_address + " " + std::to_string(e.value);
  return text;
}

constexpr std::uint32_t kWeek = 7 * 24 * 60;

const Row kRows[] = {
    // 1 minute: E = 60 s, grace 60 s (10% is 6 s, below the floor).
    {"up just before expected + grace", {}, {{0, 1}}, 119.999, State::kUp, {}},
    {"late at expected + grace", {}, {{0, 1}}, 120, State::kLate, {"late@120 192.0.2.1"}},
    {"still late just before one more interval", {}, {{0, 1}}, 179.999, State::kLate,
     {"late@120 192.0.2.1"}},
    {"down at expected + grace + interval", {}, {{0, 1}}, 180, State::kDown,
     {"late@120 192.0.2.1", "down@180 192.0.2.1"}},
    {"down long after, each transition once at its time", {}, {{0, 1}}, 86400, State::kDown,
     {"late@120 192.0.2.1", "down@180 192.0.2.1"}},
    // 15 minutes: grace is 10% = 90 s.
    {"15 min: up until 900 + 90 s", {}, {{0, 15}}, 989.999, State::kUp, {}},
    {"15 min: late at 990 s", {}, {{0, 15}}, 990, State::kLate, {"late@990 192.0.2.1"}},
    {"15 min: down at 990 + 900 s", {}, {{0, 15}}, 1890, State::kDown,
     {"late@990 192.0.2.1", "down@1890 192.0.2.1"}},
    // 10 minutes: 10% is exactly the 60 s floor; 5 minutes: 10% = 30 s, raised to 60 s.
    {"10 min: grace 60 s", {}, {{0, 10}}, 660, State::kLate, {"late@660 192.0.2.1"}},
    {"5 min: grace raised to 60 s", {}, {{0, 5}}, 359.999, State::kUp, {}},
    // The largest interval: no overflow, grace 10%.
    {"largest interval: up just before 110%", {}, {{0, kMaxInterval}}, 141733920701.99,
     State::kUp, {}},
    {"largest interval: late at 110%", {}, {{0, kMaxInterval}}, 141733920702, State::kLate,
     {"late@141733920702 192.0.2.1"}},
    // --grace SECONDS replaces the default, also below 60 s and 0.
    {"--grace 5: late at 65 s", {5}, {{0, 1}}, 65, State::kLate, {"late@65 192.0.2.1"}},
    {"--grace 5: down at 125 s", {5}, {{0, 1}}, 125, State::kDown,
     {"late@65 192.0.2.1", "down@125 192.0.2.1"}},
    {"--grace 0: late at the expected time", {0}, {{0, 1}}, 60, State::kLate,
     {"late@60 192.0.2.1"}},
    {"--grace 600 on 15 min: up at 1499", {600}, {{0, 15}}, 1499, State::kUp, {}},
    // Each report restarts the count with the interval it announces.
    {"a report restarts the count", {}, {{0, 1}, {100, 1}}, 219.999, State::kUp, {}},
    {"a longer interval is followed at the next report", {}, {{0, 1}, {60, 10}}, 719.999,
     State::kUp, {"interval@60 10/1"}},
    {"a longer interval: late at its own deadline", {}, {{0, 1}, {60, 10}}, 720, State::kLate,
     {"interval@60 10/1", "late@720 192.0.2.1"}},
    {"a shorter interval is followed at the next report", {}, {{0, 60}, {100, 1}}, 220,
     State::kLate, {"interval@100 1/60", "late@220 192.0.2.1"}},
    // Back up, and address changes.
    {"a late site's report makes it up", {}, {{0, 1}, {150, 1}}, 150, State::kUp,
     {"late@120 192.0.2.1", "up@150 192.0.2.1"}},
    {"a down site's report makes it up", {}, {{0, 1}, {500, 1}}, 500, State::kUp,
     {"late@120 192.0.2.1", "down@180 192.0.2.1", "up@500 192.0.2.1"}},
    {"a report on time gives no event", {}, {{0, 1}, {60, 1}, {120, 1}}, 150, State::kUp, {}},
    {"a new address gives an address event", {}, {{0, 1}, {60, 1, "198.51.100.7"}}, 60,
     State::kUp, {"address@60 198.51.100.7 192.0.2.1"}},
    {"back up from a new address: up, then address", {}, {{0, 1}, {300, 1, "198.51.100.7"}}, 300,
     State::kUp,
     {"late@120 192.0.2.1", "down@180 192.0.2.1", "up@300 198.51.100.7",
      "address@300 198.51.100.7 192.0.2.1"}},
    {"returning to an earlier address is a change too", {},
     {{0, 1}, {60, 1, "198.51.100.7"}, {120, 1}}, 120, State::kUp,
     {"address@60 198.51.100.7 192.0.2.1", "address@120 192.0.2.1 198.51.100.7"}},
    // A site flapping between two addresses (two senders, hence also a conflict): one
    // address event per interval at most, and the address it is at is announced once the
    // interval has passed.
    {"flapping addresses: one event per interval", {},
     {{0, 1}, {10, 1, "198.51.100.7"}, {20, 1}, {30, 1, "198.51.100.7"}, {69, 1},
      {70, 1, "198.51.100.7"}, {75, 1}},
     75, State::kUp,
     {"address@10 198.51.100.7 192.0.2.1", "conflict@20 192.0.2.1 198.51.100.7 2",
      "address@75 192.0.2.1 198.51.100.7"}},
    {"flapping addresses: back at the announced one, nothing to say", {},
     {{0, 1}, {10, 1, "198.51.100.7"}, {20, 1}, {80, 1, "198.51.100.7"}}, 80, State::kUp,
     {"address@10 198.51.100.7 192.0.2.1", "conflict@20 192.0.2.1 198.51.100.7 2"}},
    // Conflict: an address reports again after another one did, at most half an interval
    // later; it lasts until a report finds every other address silent for the interval and
    // the grace (here 60 + 60 s).
    {"conflict: a second sender, once one follows the other within half an interval", {},
     {{0, 1}, {20, 1, "198.51.100.7"}, {60, 1}, {80, 1, "198.51.100.7"}}, 80, State::kUp,
     {"address@20 198.51.100.7 192.0.2.1", "conflict@80 198.51.100.7 192.0.2.1 2"}},
    {"conflict: half an interval exactly", {},
     {{0, 1}, {30, 1, "198.51.100.7"}, {60, 1}}, 60, State::kUp,
     {"address@30 198.51.100.7 192.0.2.1", "conflict@60 192.0.2.1 198.51.100.7 2"}},
    {"conflict: not yet just over half an interval", {},
     {{0, 1}, {29.999, 1, "198.51.100.7"}, {60, 1}}, 60, State::kUp,
     {"address@29 198.51.100.7 192.0.2.1"}},
    {"conflict: three senders, counted, the latest other named", {},
     {{0, 1}, {10, 1, "198.51.100.7"}, {20, 1, "203.0.113.9"}, {30, 1}}, 30, State::kUp,
     {"address@10 198.51.100.7 192.0.2.1", "conflict@30 192.0.2.1 203.0.113.9 3"}},
    {"conflict: stays just before the other's interval and grace have passed", {},
     {{0, 1}, {20, 1, "198.51.100.7"}, {60, 1}, {80, 1, "198.51.100.7"}, {140, 1},
      {199.999, 1}},
     199.999, State::kUp,
     {"address@20 198.51.100.7 192.0.2.1", "conflict@80 198.51.100.7 192.0.2.1 2",
      "address@140 192.0.2.1 198.51.100.7"}},
    {"conflict: ends at the first report once they have", {},
     {{0, 1}, {20, 1, "198.51.100.7"}, {60, 1}, {80, 1, "198.51.100.7"}, {140, 1}, {200, 1}},
     200, State::kUp,
     {"address@20 198.51.100.7 192.0.2.1", "conflict@80 198.51.100.7 192.0.2.1 2",
      "address@140 192.0.2.1 198.51.100.7", "conflict_end@200 192.0.2.1"}},
    {"no conflict: a restart from a new address soon after the last report", {},
     {{0, 1}, {5, 1, "198.51.100.7"}, {65, 1, "198.51.100.7"}, {125, 1, "198.51.100.7"}}, 125,
     State::kUp, {"address@5 198.51.100.7 192.0.2.1"}},
    {"no conflict: one sender whose address alternates at every report", {},
     {{0, 1}, {60, 1, "198.51.100.7"}, {120, 1}, {180, 1, "198.51.100.7"}}, 180, State::kUp,
     {"address@60 198.51.100.7 192.0.2.1", "address@120 192.0.2.1 198.51.100.7",
      "address@180 198.51.100.7 192.0.2.1"}},
    {"an interval flapping: one event per interval", {},
     {{0, 1}, {10, 2}, {20, 1}, {30, 2}, {50, 1}, {75, 1}}, 75, State::kUp,
     {"interval@10 2/1", "interval@75 1/2"}},
    // The judged interval is capped (default a week); the grace follows the judged one.
    {"above the cap: late at a week + 10%", {}, {{0, kMaxInterval}}, 665280, State::kLate,
     {"late@665280 192.0.2.1"}, kWeek},
    {"above the cap: up just before", {}, {{0, kMaxInterval}}, 665279.999, State::kUp, {},
     kWeek},
    {"at the cap: judged as announced", {}, {{0, kWeek}}, 665280, State::kLate,
     {"late@665280 192.0.2.1"}, kWeek},
    // After the board was not listening: no transition before its return + I + G, the next
    // one an interval later; a report ends the hold; a site not yet due is left alone.
    {"due while not listening: up until back + I + G", {}, {{0, 1}}, 269.999, State::kUp, {},
     kMaxInterval, 150},
    {"due while not listening: late at back + I + G", {}, {{0, 1}}, 270, State::kLate,
     {"late@270 192.0.2.1"}, kMaxInterval, 150},
    {"due while not listening: down one interval after the held late", {}, {{0, 1}}, 330,
     State::kDown, {"late@270 192.0.2.1", "down@330 192.0.2.1"}, kMaxInterval, 150},
    {"due while not listening: a report ends the hold", {}, {{0, 1}, {200, 1}}, 320,
     State::kLate, {"late@320 192.0.2.1"}, kMaxInterval, 150},
    {"not yet due when the board came back: its own deadline", {}, {{0, 15}}, 990,
     State::kLate, {"late@990 192.0.2.1"}, kMaxInterval, 100},
};

TEST(StateRules, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Rules rules;
    rules.max_interval_min = row.max_interval;
    if (row.grace_s) rules.grace_ms = *row.grace_s * 1000;
    std::vector<std::string> events;
    std::optional<Site> site;
    bool rearmed = false;
    auto rearm_before = [&](double at) {
      if (!row.back_at || rearmed || *row.back_at > at || !site) return;
      rearmed = true;
      Rearm(*site, rules, S(*row.back_at));
    };
    for (const Sent& sent : row.reports) {
      rearm_before(sent.at);
      const Report report{"site", sent.address, sent.interval_min, S(sent.at)};
      if (!site) {
        site = NewSite(report);
        continue;
      }
      for (const Event& e : ApplyReport(*site, rules, report)) events.push_back(Describe(e));
    }
    rearm_before(row.look_at);
    const TimeMs look = S(row.look_at);
    EXPECT_EQ(StateName(StateAt(*site, rules, look)), StateName(row.state)) << "looking";
    for (const Event& e : AdvanceSite(*site, rules, look)) events.push_back(Describe(e));
    EXPECT_EQ(StateName(site->state), StateName(row.state)) << "the state the events announced";
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(site->reports, row.reports.size());
    EXPECT_EQ(site->last_report, S(row.reports.back().at));
    EXPECT_EQ(site->interval_min, row.reports.back().interval_min);
  }
}

TEST(StateRules, AddressHistoryHasFirstAndLastSeenAndIsBounded) {
  Rules rules;
  Site site = NewSite(Report{"s", "10.0.0.0", 1, kT0});
  for (int i = 1; i <= 100; ++i) {
    ApplyReport(site, rules, Report{"s", "10.0.0." + std::to_string(i % 70), 1, S(i)});
  }
  EXPECT_EQ(site.addresses.size(), kMaxAddresses);
  bool latest = false;
  for (const AddressSeen& seen : site.addresses) {
    EXPECT_LE(seen.first_seen, seen.last_seen);
    latest = latest || (seen.address == "10.0.0.30" && seen.last_seen == S(100));
  }
  EXPECT_TRUE(latest) << "the address of the last report, seen at its time";
}

TEST(StateRules, TheLastReportNeverGoesBack) {
  Rules rules;
  Site site = NewSite(Report{"s", "10.0.0.1", 1, S(100)});
  ApplyReport(site, rules, Report{"s", "10.0.0.1", 1, S(50)});  // the wall clock stepped back
  EXPECT_EQ(site.last_report, S(100));
  EXPECT_EQ(site.reports, 2u);
}

}  // namespace
}  // namespace venkoip::board
