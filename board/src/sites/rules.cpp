/*
 * Judges from its reports and the passing of time whether a site is up, late or down, and which
 * events that gives. The functions work only on the site, rules and times passed in. AdvanceSite
 * steps a silent site through the deadlines NextDeadline computes; ApplyReport runs it first, then
 * compares the report with what was last announced, judges conflicts and only then stores the
 * report's values. What was announced, held or silenced lives in the site itself, so it must be
 * carried from one call to the next.
 */
#include "sites/rules.h"

#include <algorithm>

namespace venkoip::board {

namespace {

constexpr std::int64_t kMinimumGraceMs = 60'000;

// Takes state and address from the site as it is at the call, so callers set the new state first
// and overwrite the address when the report's may differ.
Event MakeEvent(EventKind kind, const Site& site, TimeMs time) {
  Event event{kind, site.id, site.address, std::string(), site.state, time};
  return event;
}

// Records the address in the site's history, making room by dropping the address seen least
// recently when the history is full.
void NoteAddress(Site& site, const std::string& address, TimeMs time) {
  for (AddressSeen& seen : site.addresses) {
    if (seen.address == address) {
      // A report with an older time must not move the address back in the history.
      seen.last_seen = std::max(seen.last_seen, time);
      return;
    }
  }
  if (site.addresses.size() >= kMaxAddresses) {
    auto oldest = std::min_element(
        site.addresses.begin(), site.addresses.end(),
        [](const AddressSeen& a, const AddressSeen& b) { return a.last_seen < b.last_seen; });
    site.addresses.erase(oldest);
  }
  site.addresses.push_back(AddressSeen{address, time, time});
}

// How long after its last report an address is taken to be still reporting: as long as a
// site is taken to be up.
std::int64_t ReportingSpanMs(const Rules& rules, std::uint32_t interval_min) {
  return JudgedIntervalMs(rules, interval_min) + GraceMs(rules, interval_min);
}

// The conflict rule (see ApplyReport in rules.h), judged before the report enters the
// address history.
void JudgeConflict(Site& site, const Rules& rules, const Report& report,
                   std::vector<Event>& events) {
  // With an interval of 10 minutes and no fixed grace, the span is 11 minutes and the half is 5.
  const std::int64_t span = ReportingSpanMs(rules, report.interval_min);
  const std::int64_t half = JudgedIntervalMs(rules, report.interval_min) / 2;
  const AddressSeen* own = nullptr;
  for (const AddressSeen& seen : site.addresses) {
    if (seen.address == report.address) own = &seen;
  }
  const AddressSeen* latest_other = nullptr;
  std::int64_t reporting = 1;  // the report's own address
  bool interleaved = false;
  for (const AddressSeen& seen : site.addresses) {
    if (seen.address == report.address) continue;
    const std::int64_t age = report.time - seen.last_seen;
    if (age >= span) continue;
    ++reporting;
    if (latest_other == nullptr || seen.last_seen > latest_other->last_seen) latest_other = &seen;
    // True when another address reported since this one last did, and at most half an interval
    // ago. With a 10-minute interval, A at 0, B at 3 and A again at 6 is interleaved: B is 3
    // minutes old. A plain move from A to B is not, because A is never seen again after B.
    if (own != nullptr && seen.last_seen > own->last_seen && age <= half) interleaved = true;
  }
  if (site.conflict_since == 0 && interleaved) {
    Event conflict = MakeEvent(EventKind::kConflict, site, report.time);
    conflict.address = report.address;
    // `latest_other` is set here: the loop assigns it before it can set `interleaved`.
    conflict.previous_address = latest_other->address;
    conflict.value = reporting;
    events.push_back(std::move(conflict));
    site.conflict_since = report.time;
  } else if (site.conflict_since != 0 && reporting == 1) {
    // A conflict ends only when no other address has reported within the span; a report that is
    // merely not interleaved leaves it open.
    Event end = MakeEvent(EventKind::kConflictEnd, site, report.time);
    end.address = report.address;
    events.push_back(std::move(end));
    site.conflict_since = 0;
  }
}

TimeMs NaturalLateAt(const Site& site, const Rules& rules) {
  return NextExpected(site, rules) + GraceMs(rules, site.interval_min);
}

}  // namespace

std::int64_t IntervalMs(std::uint32_t interval_min) {
  // Widened before multiplying: 100,000 minutes is 6,000,000,000 ms, more than 32 bits hold.
  return static_cast<std::int64_t>(interval_min) * 60'000;
}

std::uint32_t JudgedIntervalMin(const Rules& rules, std::uint32_t interval_min) {
  // Caps the interval a site claims, so that a huge one cannot put off its deadlines beyond what
  // the rules allow.
  return std::min(interval_min, rules.max_interval_min);
}

std::int64_t JudgedIntervalMs(const Rules& rules, std::uint32_t interval_min) {
  return IntervalMs(JudgedIntervalMin(rules, interval_min));
}

std::int64_t GraceMs(const Rules& rules, std::uint32_t interval_min) {
  // A fixed grace wins, even one under a minute. Otherwise it is a tenth of the judged interval,
  // at least a minute: 5 minutes gives 1 minute, 60 minutes gives 6.
  if (rules.grace_ms) return *rules.grace_ms;
  return std::max(kMinimumGraceMs, JudgedIntervalMs(rules, interval_min) / 10);
}

TimeMs NextExpected(const Site& site, const Rules& rules) {
  return site.last_report + JudgedIntervalMs(rules, site.interval_min);
}

std::optional<TimeMs> NextDeadline(const Site& site, const Rules& rules) {
  switch (site.state) {
    case State::kUp: return std::max(NaturalLateAt(site, rules), site.hold_until);
    case State::kLate:
      // Down comes one judged interval after late. `hold_until` can only put a deadline off, and 0
      // leaves it as it is.
      return std::max(NaturalLateAt(site, rules) + JudgedIntervalMs(rules, site.interval_min),
                      site.hold_until);
    case State::kDown: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TimeMs> WakeAt(const Site& site, const Rules& rules) {
  std::optional<TimeMs> at = NextDeadline(site, rules);
  // A down site has no deadline of its own but must still be woken when its silence ends.
  if (site.silenced_until != 0 && (!at || site.silenced_until < *at)) at = site.silenced_until;
  return at;
}

std::optional<Event> StateAnnouncement(const Site& site, TimeMs time) {
  if (site.state == State::kUp) return std::nullopt;
  return MakeEvent(site.state == State::kLate ? EventKind::kLate : EventKind::kDown, site, time);
}

std::optional<Event> EndSilence(Site& site, TimeMs now) {
  if (site.silenced_until == 0 || now < site.silenced_until) return std::nullopt;
  // Kept before the field is cleared: the announcement bears the time the silence ran out, not the
  // time it was noticed. An up site ends its silence too, but gives no event.
  const TimeMs ended = site.silenced_until;
  site.silenced_until = 0;
  site.silence_reason.clear();
  return StateAnnouncement(site, ended);
}

std::vector<Event> AdvanceSite(Site& site, const Rules& rules, TimeMs now) {
  std::vector<Event> events;
  // Loops because one late call may have to make both steps. With a 10-minute interval, 1 minute
  // of grace and a last report at 0, a call at 30 gives late stamped 11 and down stamped 21. Down
  // has no deadline, which ends the loop.
  for (std::optional<TimeMs> at = NextDeadline(site, rules); at && now >= *at;
       at = NextDeadline(site, rules)) {
    if (site.state == State::kUp) {
      // A held late moves the down that follows it: one interval after the late.
      const bool held = *at > NaturalLateAt(site, rules);
      site.state = State::kLate;
      site.hold_until = held ? *at + JudgedIntervalMs(rules, site.interval_min) : 0;
      events.push_back(MakeEvent(EventKind::kLate, site, *at));
    } else {
      site.state = State::kDown;
      site.hold_until = 0;
      events.push_back(MakeEvent(EventKind::kDown, site, *at));
    }
  }
  return events;
}

State StateAt(const Site& site, const Rules& rules, TimeMs now) {
  // Advancing a copy leaves the site and its pending events for the real AdvanceSite.
  Site copy = site;
  AdvanceSite(copy, rules, now);
  return copy.state;
}

bool Rearm(Site& site, const Rules& rules, TimeMs back_at) {
  // A down site has nothing to hold, and one whose next report is expected after `back_at` has
  // missed none.
  if (site.state == State::kDown || NextExpected(site, rules) > back_at) return false;
  // Gives the site a full interval and grace from `back_at`. With 10 and 1 minutes, a last report
  // at 0 and `back_at` at 15, late moves from 11 to 26.
  const TimeMs floor = back_at + JudgedIntervalMs(rules, site.interval_min) +
                       GraceMs(rules, site.interval_min);
  // The dereference relies on down, the state without a deadline, having returned above. A
  // deadline already as late is kept, so a repeated call changes nothing.
  if (*NextDeadline(site, rules) >= floor) return false;
  site.hold_until = floor;
  return true;
}

Site NewSite(const Report& report) {
  Site site;
  site.id = report.site;
  site.first_seen = report.time;
  site.last_report = report.time;
  site.address = report.address;
  site.interval_min = report.interval_min;
  site.reports = 1;
  site.addresses.push_back(AddressSeen{report.address, report.time, report.time});
  site.state = State::kUp;
  // The first values count as announced, so the next report raises no event for them.
  site.announced_address = report.address;
  site.announced_interval = report.interval_min;
  return site;
}

std::vector<Event> ApplyReport(Site& site, const Rules& rules, const Report& report) {
  // Comes first, so that deadlines missed before this report give their late and down events ahead
  // of the up.
  std::vector<Event> events = AdvanceSite(site, rules, report.time);
  if (site.state != State::kUp) {
    site.state = State::kUp;
    Event up = MakeEvent(EventKind::kUp, site, report.time);
    up.address = report.address;  // where the site reports from now
    events.push_back(std::move(up));
  }
  // Zero stands for nothing announced yet; the site's present interval is taken, so this must
  // precede its overwriting below.
  if (site.announced_interval == 0) site.announced_interval = site.interval_min;
  // At most one such event per judged interval. A change held back is not lost:
  // `announced_interval` stays as it was, so a later report that still differs announces it, and
  // one that has returned to the old value announces nothing.
  if (report.interval_min != site.announced_interval &&
      (site.interval_event_at == 0 ||
       report.time - site.interval_event_at >= JudgedIntervalMs(rules, report.interval_min))) {
    Event changed = MakeEvent(EventKind::kInterval, site, report.time);
    changed.address = report.address;
    changed.value = report.interval_min;
    changed.previous_value = site.announced_interval;
    events.push_back(std::move(changed));
    site.announced_interval = report.interval_min;
    site.interval_event_at = report.time;
  }
  if (site.announced_address.empty()) site.announced_address = site.address;
  const std::string announced = site.announced_address;
  if (report.address != announced &&
      (site.address_event_at == 0 ||
       report.time - site.address_event_at >= JudgedIntervalMs(rules, report.interval_min))) {
    Event moved = MakeEvent(EventKind::kAddress, site, report.time);
    moved.previous_address = announced;
    moved.address = report.address;
    events.push_back(std::move(moved));
    site.announced_address = report.address;
    site.address_event_at = report.time;
  }
  // Must run before NoteAddress, which would renew this address's `last_seen` and hide that
  // another reported in between.
  JudgeConflict(site, rules, report, events);
  site.last_report = std::max(site.last_report, report.time);
  site.address = report.address;
  site.interval_min = report.interval_min;
  // A report ends any hold; deadlines count from `last_report` again.
  site.hold_until = 0;
  ++site.reports;
  NoteAddress(site, report.address, report.time);
  return events;
}

std::vector<std::string> ReportingAddresses(const Site& site, const Rules& rules) {
  const TimeMs since = site.last_report - ReportingSpanMs(rules, site.interval_min);
  std::vector<const AddressSeen*> seen;
  for (const AddressSeen& entry : site.addresses) {
    // The current address is listed even if its history entry is old; the others use the same
    // strict limit as the conflict rule.
    if (entry.address == site.address || entry.last_seen > since) seen.push_back(&entry);
  }
  // Current address first, then the most recently seen; equal times keep their order in the
  // history.
  std::stable_sort(seen.begin(), seen.end(), [&](const AddressSeen* a, const AddressSeen* b) {
    const bool a_current = a->address == site.address;
    const bool b_current = b->address == site.address;
    if (a_current != b_current) return a_current;
    return a->last_seen > b->last_seen;
  });
  std::vector<std::string> addresses;
  for (const AddressSeen* entry : seen) addresses.push_back(entry->address);
  return addresses;
}

}  // namespace venkoip::board
