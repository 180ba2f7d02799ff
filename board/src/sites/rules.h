#pragma once
// The state rules: pure functions of a site, the options and a time.
//
// With E = last report + the judged interval (the expected next report), G = the grace and
// I = the judged interval, a site is
//   up    from its last report until just before E + G,
//   late  from E + G until just before E + G + I,
//   down  from E + G + I on (two reports missed),
// and a report makes it up again. The boundaries are the instants the state changes, so the
// writer wakes exactly at them and an event's time is exactly the deadline that passed.
//
// The judged interval is the announced one capped at Rules::max_interval_min: a report that
// announces years must not silence its site for years. A site's hold_until (set by Rearm
// when the board was not listening) delays its next transition; the one after it follows
// one interval later.

#include <cstdint>
#include <optional>
#include <vector>

#include "sites/site.h"

namespace venkoip::board {

struct Rules {
  // --grace SECONDS; when absent, 10% of the judged interval and at least 60 s.
  std::optional<std::int64_t> grace_ms;
  // --max-interval MINUTES: longer announced intervals are judged at this one.
  std::uint32_t max_interval_min = 7 * 24 * 60;
};

std::int64_t IntervalMs(std::uint32_t interval_min);
// The announced interval, capped.
std::uint32_t JudgedIntervalMin(const Rules& rules, std::uint32_t interval_min);
std::int64_t JudgedIntervalMs(const Rules& rules, std::uint32_t interval_min);
std::int64_t GraceMs(const Rules& rules, std::uint32_t interval_min);

// E: the last report plus its judged interval.
TimeMs NextExpected(const Site& site, const Rules& rules);

// The state the rules give at `now`, judged from site.state and its deadlines (what the
// writer will have announced once it has judged every deadline up to `now`).
State StateAt(const Site& site, const Rules& rules, TimeMs now);

// The next instant at which the state changes without a report, judged from site.state:
// max(E + G, hold_until) while up, max(E + G + I, hold_until) while late, nothing while down.
std::optional<TimeMs> NextDeadline(const Site& site, const Rules& rules);

// When the writer must look at the site next: its next deadline, or the end of its silence
// when that comes first.
std::optional<TimeMs> WakeAt(const Site& site, const Rules& rules);

// Ends a silence that is over at `now` (silenced_until cleared). The hooks did not hear the
// site while it was silenced, so a site that is not up then gets its state announced again:
// the returned event (late or down, timed at the silence's end). Nothing for a site that is
// up, or whose silence is not over.
std::optional<Event> EndSilence(Site& site, TimeMs now);
// The announcement of a site's state that is not up (late or down) at `time`; nothing for up.
std::optional<Event> StateAnnouncement(const Site& site, TimeMs time);

// Moves site.state forward to its state at `now` and returns the transitions passed on the
// way, in order, each timed at its deadline.
std::vector<Event> AdvanceSite(Site& site, const Rules& rules, TimeMs now);

// After a span in which the board was not listening, ending at `back_at`: a site not down
// whose next report was due by then gets no transition before back_at + I + G. Returns
// whether the site changed.
bool Rearm(Site& site, const Rules& rules, TimeMs back_at);

// The record of a site's first report. A first report gives no event.
Site NewSite(const Report& report);

// Applies a report to a known site: first the deadlines that passed before it, then "up"
// if the site was late or down, "interval" if it announces another interval than the one
// last announced, and "address" if it reports from another address than the one last
// announced; each of the last two at most once per interval (a site flapping between two
// addresses gives one event per interval, and the address it settles on is announced at the
// latest one interval later), so a flood of reports cannot flood the events. Then the
// conflict rule below; then the site takes the report's address and interval, counts it,
// and its last report moves forward (never back, whatever the wall clock did).
//
// Conflict: two senders under one identifier (a cloned disk image, a copied settings file).
// One sender reports once per interval, so its reports from two addresses (a move, an
// uplink that alternates per connection) lie about an interval apart; two senders
// interleave. A report from an address that had reported before starts a conflict
// ("conflict", conflict_since set) when another address has reported since that address's
// previous report and at most half an interval ago: of two senders of one interval, one
// always follows the other by at most half of it, and a single sender never does. The
// conflict lasts while another address is still taken to be reporting, as a site is taken
// to be up: until its last report plus the interval and the grace. The first report after
// that ends it ("conflict_end", conflict_since cleared).
std::vector<Event> ApplyReport(Site& site, const Rules& rules, const Report& report);

// The addresses still taken to be reporting at the site's last report (seen within its
// interval and grace before it), the current one first, then the most recently seen. Two or
// more of them make the conflict that conflict_since records.
std::vector<std::string> ReportingAddresses(const Site& site, const Rules& rules);

}  // namespace venkoip::board
