// The JSON API bodies, read back with a JSON parser (which also refuses invalid UTF-8).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "view/json.h"

namespace venkoip::board {
namespace {

using nlohmann::json;

// Times in these tests are offsets from this instant in milliseconds, so each expected string can
// be worked out by hand: kT0 - 60'000 prints as 05:47:20Z and kT0 + 600'000 as 05:58:20Z.
constexpr TimeMs kT0 = 1'765'432'100'000;  // 2025-12-11T05:48:20Z

// The given address becomes both the current one and the second history entry, whose last sighting
// is the last report. The state keeps its default, which the tests expect to print as "up"; a test
// that needs another sets it afterwards.
Site MakeSite(std::string id, TimeMs last_report, std::uint32_t interval, std::string address) {
  Site site;
  site.id = std::move(id);
  site.first_seen = kT0 - 3'600'000;
  site.last_report = last_report;
  site.address = address;
  site.interval_min = interval;
  site.reports = 7;
  // The older address was last seen ten minutes before kT0, far enough back that the conflict test
  // expects it to be left out of the addresses still reporting.
  site.addresses = {{"192.0.2.1", kT0 - 3'600'000, kT0 - 600'000}, {address, kT0 - 500'000, last_report}};
  return site;
}

// The sites of the first page, as /api/sites gives them.
json FirstPage(const Snapshot& snapshot) {
  // The array is copied out of the temporary document on return, so a caller may index or keep the
  // result.
  const PageQuery query;
  return json::parse(SitesJson(snapshot, SelectPage(snapshot, query), query))["sites"];
}

// The length is given because the literal holds a zero byte, at which a plain C string would end.
// The twelve bytes cover invalid UTF-8, markup, a JSON quote, a control character and NUL.
const std::string kHostile = std::string("\xFF<script>\"\n\0", 12);

// The identifier appears twice in the output for a reason: the readable text replaces the invalid
// byte with U+FFFD and so loses it, while the key percent-encodes the raw bytes and still tells
// such sites apart.
TEST(SitesJson, OneObjectPerSiteWithTextKeyStateAndTimes) {
  // The state is the one the writer committed.
  Site late = MakeSite(kHostile, kT0 - 150'000, 1, "203.0.113.5");
  late.state = State::kLate;
  Snapshot snapshot{kT0, Rules{}, {MakeSite("alpha", kT0 - 60'000, 15, "198.51.100.7"), late}};
  const PageQuery query;
  const json body = json::parse(SitesJson(snapshot, SelectPage(snapshot, query), query));
  // Member order does not matter in this comparison but array order does, so it also pins the late
  // site before "alpha", which was given first. The next report is due at the last one plus the
  // interval: 05:45:50 plus 1 minute is 05:46:50, already past at kT0, and 05:47:20 plus 15
  // minutes is 06:02:20.
  EXPECT_EQ(body["sites"], json::parse(R"([
    {"site": "\ufffd<script>\"\n\u0000", "site_key": "%FF%3Cscript%3E%22%0A%00",
     "state": "late", "address": "203.0.113.5", "interval": 1,
     "last_report": "2025-12-11T05:45:50Z", "next_expected": "2025-12-11T05:46:50Z",
     "reports": 7},
    {"site": "alpha", "site_key": "alpha", "state": "up", "address": "198.51.100.7",
     "interval": 15, "last_report": "2025-12-11T05:47:20Z",
     "next_expected": "2025-12-11T06:02:20Z", "reports": 7}])"));
  EXPECT_EQ(body["counts"], json::parse(R"({"down": 0, "late": 1, "up": 1})"));
  // The vector type is spelled out because a Snapshot can also be built from a shared table, and
  // bare braces would not say which is meant.
  const Snapshot empty{kT0, Rules{}, std::vector<Site>{}};
  // States without sites are still written as zero, and "sites" is an empty array rather than
  // absent.
  EXPECT_EQ(json::parse(SitesJson(empty, SelectPage(empty, query), query)),
            json::parse(R"({"version": 1, "total": 0, "counts": {"down": 0, "late": 0, "up": 0},
                            "in_conflict": 0, "sites": []})"));
}

// The extra fields are conditional: "judged_interval" appears once the reported interval exceeds
// the cap, and "judged_from" while a hold applies to a site that is not down.
TEST(SitesJson, AnIntervalAboveTheCapAndAHoldAreShown) {
  Rules rules;
  rules.max_interval_min = 1440;
  struct Case {
    const char* name;
    std::uint32_t interval;
    TimeMs hold_until;
    State state;
    const char* extra;  // the fields beyond the common ones, as JSON members
  };
  // The last report is at 05:47:20 in each case. 1439 minutes later is 05:46:20 the next day and
  // 1440 is 05:47:20; 1441 and the largest value are judged as 1440 and so share that time, while
  // "interval" keeps the reported number. A hold leaves "next_expected" alone: 60 minutes still
  // gives 06:47:20.
  const Case cases[] = {
      {"below the cap", 1439, 0, State::kUp, R"("next_expected": "2025-12-12T05:46:20Z")"},
      {"at the cap", 1440, 0, State::kUp, R"("next_expected": "2025-12-12T05:47:20Z")"},
      {"one above the cap", 1441, 0, State::kUp,
       R"("next_expected": "2025-12-12T05:47:20Z", "judged_interval": 1440)"},
      {"the largest a report may give", 2147483647, 0, State::kUp,
       R"("next_expected": "2025-12-12T05:47:20Z", "judged_interval": 1440)"},
      // Given time after the board was not listening; a down site waits for a report only.
      {"held", 60, kT0 + 600'000, State::kUp,
       R"("next_expected": "2025-12-11T06:47:20Z", "judged_from": "2025-12-11T05:58:20Z")"},
      {"held, down", 60, kT0 + 600'000, State::kDown,
       R"("next_expected": "2025-12-11T06:47:20Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site = MakeSite("s", kT0 - 60'000, c.interval, "192.0.2.1");
    site.hold_until = c.hold_until;
    site.state = c.state;
    const std::string state(StateName(c.state));
    // Whole objects are compared, so a field too many fails as well as one missing: "at the cap"
    // would fail if "judged_interval" were already shown at 1440.
    const json expected = json::parse(
        R"([{"site": "s", "site_key": "s", "state": ")" + state +
        R"(", "address": "192.0.2.1", "interval": )" + std::to_string(c.interval) +
        R"(, "last_report": "2025-12-11T05:47:20Z", "reports": 7, )" + c.extra + "}]");
    EXPECT_EQ(FirstPage(Snapshot{kT0, rules, {site}}), expected);
  }
}

TEST(SitesJson, AConflictShowsSinceWhenAndTheAddressesStillReporting) {
  // Interval 1 min, grace 60 s: an address counts while last seen after 05:44:20Z, two
  // minutes before the last report.
  Site site = MakeSite("s", kT0 - 60'000, 1, "203.0.113.5");
  // Exactly on the limit, and so left out: the last report at kT0 - 60'000 less one minute of
  // interval and one of grace is kT0 - 180'000, and an address must have been seen after that. The
  // next entry is one millisecond later and counts.
  site.addresses.push_back({"198.51.100.77", kT0 - 900'000, kT0 - 180'000});
  site.addresses.push_back({"198.51.100.9", kT0 - 900'000, kT0 - 179'999});
  // Two addresses are recent enough here, yet no conflict is shown: the field depends on the
  // stored `conflict_since`, not on the address history.
  EXPECT_FALSE(FirstPage(Snapshot{kT0, Rules{}, {site}})[0].contains("conflict"));
  site.conflict_since = kT0 - 90'000;
  EXPECT_EQ(FirstPage(Snapshot{kT0, Rules{}, {site}})[0]["conflict"],
            json::parse(R"({"since": "2025-12-11T05:46:50Z",
                            "addresses": ["203.0.113.5", "198.51.100.9"]})"));
}

TEST(SitesJson, ASilenceIsShownUntilItEnds) {
  Site site = MakeSite("s", kT0 - 60'000, 1, "203.0.113.5");
  site.silenced_until = kT0 + 1000;
  site.silence_reason = "upgrade \xff";
  EXPECT_EQ(FirstPage(Snapshot{kT0, Rules{}, {site}})[0]["silenced"],
            json::parse(R"({"until": "2025-12-11T05:48:21Z", "reason": "upgrade \ufffd"})"));
  // The end is exclusive: with the clock exactly at `silenced_until` the silence is over, though
  // the site still carries the same fields.
  EXPECT_FALSE(FirstPage(Snapshot{kT0 + 1000, Rules{}, {site}})[0].contains("silenced"));
}

// Completes an event whose braces give the first six members. What the two values mean depends on
// the kind: new and old interval, number of addresses in a conflict, or the end and start of a gap
// in the board's own listening.
Event WithId(Event event, std::int64_t id, std::int64_t value = 0, std::int64_t previous = 0) {
  event.id = id;
  event.value = value;
  event.previous_value = previous;
  return event;
}

TEST(SiteJson, AddsTheAddressHistoryTheReportLogTheEventsAndTheBoardsGaps) {
  SiteDetail detail;
  detail.now = kT0;
  detail.site = MakeSite(kHostile, kT0 - 60'000, 1, "203.0.113.5");
  // The first row leaves the repeat count at its default and prints no "repeats"; the second gives
  // 41 and does.
  detail.reports = {{kT0 - 120'000, "192.0.2.1", 1}, {kT0 - 60'000, "203.0.113.5", 1, 41}};
  detail.events = {
      WithId({EventKind::kLate, kHostile, "192.0.2.1", "", State::kLate, kT0 - 100'000}, 11),
      WithId({EventKind::kUp, kHostile, "203.0.113.5", "", State::kUp, kT0 - 60'000}, 12),
      WithId({EventKind::kAddress, kHostile, "203.0.113.5", "192.0.2.1", State::kUp,
              kT0 - 60'000}, 13),
      WithId({EventKind::kInterval, kHostile, "203.0.113.5", "", State::kUp, kT0 - 60'000}, 14,
             1, 5),
      WithId({EventKind::kConflict, kHostile, "203.0.113.5", "192.0.2.1", State::kUp,
              kT0 - 60'000}, 15, 2)};
  // The board's own events: only its gaps are the site's concern.
  detail.board_events = {
      WithId({EventKind::kBoard, "", "", "", State::kUp, kT0 - 3'600'000}, 3, kT0 - 3'600'000,
             kT0 - 7'200'000),
      WithId({EventKind::kSummary, "", "", "", State::kLate, kT0 - 1'800'000}, 4, 120)};
  // The identifier holds bytes that would break the document if written raw, so the parse itself
  // is already a check.
  const json site = json::parse(SiteJson(detail));
  EXPECT_EQ(site["site_key"], "%FF%3Cscript%3E%22%0A%00");
  EXPECT_EQ(site["state"], "up");
  EXPECT_EQ(site["first_seen"], "2025-12-11T04:48:20Z");
  EXPECT_EQ(site["addresses"], json::parse(R"([
    {"address": "192.0.2.1", "first_seen": "2025-12-11T04:48:20Z",
     "last_seen": "2025-12-11T05:38:20Z"},
    {"address": "203.0.113.5", "first_seen": "2025-12-11T05:40:00Z",
     "last_seen": "2025-12-11T05:47:20Z"}])"));
  EXPECT_EQ(site["report_log"], json::parse(R"([
    {"time": "2025-12-11T05:46:20Z", "address": "192.0.2.1", "interval": 1},
    {"time": "2025-12-11T05:47:20Z", "address": "203.0.113.5", "interval": 1, "repeats": 41}])"));
  // Each kind prints just its own details. The previous address appears for the address change and
  // the conflict, and the value 1 with previous value 5 becomes "interval" and
  // "previous_interval". The value 2 of the conflict becomes "addresses".
  EXPECT_EQ(site["events"], json::parse(R"([
    {"id": 11, "event": "late", "time": "2025-12-11T05:46:40Z", "state": "late",
     "address": "192.0.2.1"},
    {"id": 12, "event": "up", "time": "2025-12-11T05:47:20Z", "state": "up",
     "address": "203.0.113.5"},
    {"id": 13, "event": "address", "time": "2025-12-11T05:47:20Z", "state": "up",
     "address": "203.0.113.5", "previous_address": "192.0.2.1"},
    {"id": 14, "event": "interval", "time": "2025-12-11T05:47:20Z", "state": "up",
     "address": "203.0.113.5", "interval": 1, "previous_interval": 5},
    {"id": 15, "event": "conflict", "time": "2025-12-11T05:47:20Z", "state": "up",
     "address": "203.0.113.5", "previous_address": "192.0.2.1", "addresses": 2}])"));
  // The summary event is dropped. The gap runs from `previous_value` to `value`, two hours and one
  // hour before kT0: 03:48:20 to 04:48:20.
  EXPECT_EQ(site["board_gaps"], json::parse(R"([
    {"id": 3, "event": "board", "time": "2025-12-11T04:48:20Z", "state": "up", "address": "",
     "from": "2025-12-11T03:48:20Z", "to": "2025-12-11T04:48:20Z"}])"));
}

}  // namespace
}  // namespace venkoip::board
