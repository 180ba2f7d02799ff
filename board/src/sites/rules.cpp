#include "sites/rules.h"

#include <algorithm>

namespace venkoip::board {

namespace {

constexpr std::int64_t kMinimumGraceMs = 60'000;

Event MakeEvent(EventKind kind, const Site& site, TimeMs time) {
  Event event{kind, site.id, site.address, std::string(), site.state, time};
  return event;
}

// Records the address in the site's history, making room by dropping the address seen least
// recently when the history is full.
void NoteAddress(Site& site, const std::string& address, TimeMs time) {
  for (AddressSeen& seen : site.addresses) {
    if (seen.address == address) {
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

TimeMs NaturalLateAt(const Site& site, const Rules& rules) {
  return NextExpected(site, rules) + GraceMs(rules, site.interval_min);
}

}  // namespace

std::int64_t IntervalMs(std::uint32_t interval_min) {
  return static_cast<std::int64_t>(interval_min) * 60'000;
}

std::uint32_t JudgedIntervalMin(const Rules& rules, std::uint32_t interval_min) {
  return std::min(interval_min, rules.max_interval_min);
}

std::int64_t JudgedIntervalMs(const Rules& rules, std::uint32_t interval_min) {
  return IntervalMs(JudgedIntervalMin(rules, interval_min));
}

std::int64_t GraceMs(const Rules& rules, std::uint32_t interval_min) {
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
      return std::max(NaturalLateAt(site, rules) + JudgedIntervalMs(rules, site.interval_min),
                      site.hold_until);
    case State::kDown: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Event> AdvanceSite(Site& site, const Rules& rules, TimeMs now) {
  std::vector<Event> events;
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
  Site copy = site;
  AdvanceSite(copy, rules, now);
  return copy.state;
}

bool Rearm(Site& site, const Rules& rules, TimeMs back_at) {
  if (site.state == State::kDown || NextExpected(site, rules) > back_at) return false;
  const TimeMs floor = back_at + JudgedIntervalMs(rules, site.interval_min) +
                       GraceMs(rules, site.interval_min);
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
  site.announced_address = report.address;
  site.announced_interval = report.interval_min;
  return site;
}

std::vector<Event> ApplyReport(Site& site, const Rules& rules, const Report& report) {
  std::vector<Event> events = AdvanceSite(site, rules, report.time);
  if (site.state != State::kUp) {
    site.state = State::kUp;
    Event up = MakeEvent(EventKind::kUp, site, report.time);
    up.address = report.address;  // where the site reports from now
    events.push_back(std::move(up));
  }
  if (site.announced_interval == 0) site.announced_interval = site.interval_min;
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
  site.last_report = std::max(site.last_report, report.time);
  site.address = report.address;
  site.interval_min = report.interval_min;
  site.hold_until = 0;
  ++site.reports;
  NoteAddress(site, report.address, report.time);
  return events;
}

}  // namespace venkoip::board
