// The state rules as one table: each row is a site's history of reports and one look at a
// later time, on the injected time of the reports and of the look (no real clock at all).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sites/registry.h"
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
  // Every event the history gave, as "<event>@<seconds> <address>[ <previous>]".
  std::vector<std::string> events;
};

std::string Describe(const Event& e) {
  std::string text = std::string(EventName(e.kind)) + "@" +
                     std::to_string((e.time - kT0) / 1000) + " " + e.address;
  if (e.kind == EventKind::kAddress) text += " " + e.previous_address;
  return text;
}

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
     State::kUp, {}},
    {"a longer interval: late at its own deadline", {}, {{0, 1}, {60, 10}}, 720, State::kLate,
     {"late@720 192.0.2.1"}},
    {"a shorter interval is followed at the next report", {}, {{0, 60}, {100, 1}}, 220,
     State::kLate, {"late@220 192.0.2.1"}},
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
};

TEST(StateRules, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Rules rules;
    if (row.grace_s) rules.grace_ms = *row.grace_s * 1000;
    Registry registry(rules, 10, nullptr);
    std::vector<std::string> events;
    for (const Sent& sent : row.reports) {
      std::optional<Change> change =
          registry.Apply(Report{"site", sent.address, sent.interval_min, S(sent.at)});
      ASSERT_TRUE(change);
      for (const Event& e : change->events) events.push_back(Describe(e));
    }
    const TimeMs look = S(row.look_at);
    if (std::optional<Change> change = registry.Advance("site", look)) {
      for (const Event& e : change->events) events.push_back(Describe(e));
    }
    const Site site = *registry.Find("site");
    EXPECT_EQ(StateName(StateAt(site, rules, look)), StateName(row.state));
    EXPECT_EQ(StateName(site.state), StateName(row.state)) << "the state the events announced";
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(site.reports, row.reports.size());
    EXPECT_EQ(site.last_report, S(row.reports.back().at));
    EXPECT_EQ(site.interval_min, row.reports.back().interval_min);
  }
}

}  // namespace
}  // namespace venkoip::board
