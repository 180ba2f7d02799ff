#include "sites/rules.h"

#include <algorithm>

namespace venkoip::board {

namespace {

constexpr std::int64_t kMinimumGraceMs = 60'000;

Event MakeEvent(EventKind kind, const Site& site, TimeMs time) {
  return Event{kind, site.id, site.address, std::string(), site.state, time};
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

}  // namespace

std::int64_t IntervalMs(std::uint32_t interval_min) {
  return static_cast<std::int64_t>(interval_min) * 60'000;
}

std::int64_t GraceMs(const Rules& rules, std::uint32_t interval_min) {
  if (rules.grace_ms) return *rules.grace_ms;
  return std::max(kMinimumGraceMs, IntervalMs(interval_min) / 10);
}

TimeMs NextExpected(const Site& site) { return site.last_report + IntervalMs(site.interval_min); }

TimeMs LateAt(const Site& site, const Rules& rules) {
  return NextExpected(site) + GraceMs(rules, site.interval_min);
}

TimeMs DownAt(const Site& site, const Rules& rules) {
  return LateAt(site, rules) + IntervalMs(site.interval_min);
}

State StateAt(const Site& site, const Rules& rules, TimeMs now) {
  if (now >= DownAt(site, rules)) return State::kDown;
  if (now >= LateAt(site, rules)) return State::kLate;
  return State::kUp;
}

std::optional<TimeMs> NextDeadline(const Site& site, const Rules& rules) {
  switch (site.state) {
    case State::kUp: return LateAt(site, rules);
    case State::kLate: return DownAt(site, rules);
    case State::kDown: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Event> AdvanceSite(Site& site, const Rules& rules, TimeMs now) {
  std::vector<Event> events;
  if (site.state == State::kUp && now >= LateAt(site, rules)) {
    site.state = State::kLate;
    events.push_back(MakeEvent(EventKind::kLate, site, LateAt(site, rules)));
  }
  if (site.state == State::kLate && now >= DownAt(site, rules)) {
    site.state = State::kDown;
    events.push_back(MakeEvent(EventKind::kDown, site, DownAt(site, rules)));
  }
  return events;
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
  if (report.address != site.address) {
    Event moved = MakeEvent(EventKind::kAddress, site, report.time);
    moved.previous_address = site.address;
    moved.address = report.address;
    events.push_back(std::move(moved));
  }
  site.last_report = report.time;
  site.address = report.address;
  site.interval_min = report.interval_min;
  ++site.reports;
  NoteAddress(site, report.address, report.time);
  return events;
}

}  // namespace venkoip::board
