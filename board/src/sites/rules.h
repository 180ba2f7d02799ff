#pragma once
// The state rules: pure functions of a site, the options and a time.
//
// With E = last report + announced interval (the expected next report), G = the grace and
// I = the interval, a site is
//   up    from its last report until just before E + G,
//   late  from E + G until just before E + G + I,
//   down  from E + G + I on (two reports missed),
// and a report makes it up again. The boundaries are the instants the state changes, so the
// schedule wakes exactly at them and an event's time is exactly the deadline that passed.

#include <cstdint>
#include <optional>
#include <vector>

#include "sites/site.h"

namespace venkoip::board {

struct Rules {
  // --grace SECONDS; when absent, 10% of the announced interval and at least 60 s.
  std::optional<std::int64_t> grace_ms;
};

std::int64_t GraceMs(const Rules& rules, std::uint32_t interval_min);
std::int64_t IntervalMs(std::uint32_t interval_min);

// E: the last report plus its interval.
TimeMs NextExpected(const Site& site);
// E + G: the instant the site turns late.
TimeMs LateAt(const Site& site, const Rules& rules);
// E + G + I: the instant the site turns down.
TimeMs DownAt(const Site& site, const Rules& rules);

// The state the rules give at `now` (ignores site.state).
State StateAt(const Site& site, const Rules& rules, TimeMs now);

// The next instant at which StateAt changes without a report, judged from site.state:
// LateAt while up, DownAt while late, nothing while down.
std::optional<TimeMs> NextDeadline(const Site& site, const Rules& rules);

// Moves site.state forward to StateAt(now) and returns the transitions passed on the way,
// in order, each timed at its deadline (a board that was stopped for a long time reports
// both late and down for a site that missed both).
std::vector<Event> AdvanceSite(Site& site, const Rules& rules, TimeMs now);

// The record of a site's first report. A first report gives no event.
Site NewSite(const Report& report);

// Applies a report to a known site: first the deadlines that passed before it (so a report
// that arrives after the board missed a deadline still records it), then "up" if the site
// was late or down, then "address" if the address differs from the last report's; then the
// site takes the report's time, address and interval and counts it.
std::vector<Event> ApplyReport(Site& site, const Rules& rules, const Report& report);

}  // namespace venkoip::board
