#include "reception/admission.h"

namespace venkoip::board {

namespace {
constexpr auto kHour = std::chrono::hours(1);
}

Admission::Key Admission::key_of(const IpAddress& sender) {
  // One IPv6 host usually owns a whole /64; counting per address there would let it create
  // sites without limit.
  Key key = sender.bytes;
  if (!sender.is_v4()) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

void Admission::forget_expired(Clock::time_point now) {
  while (!opened_.empty() && now - opened_.front().first >= kHour) {
    auto found = windows_.find(opened_.front().second);
    // A sender whose window reopened later keeps its newer window.
    if (found != windows_.end() && found->second.start == opened_.front().first) {
      windows_.erase(found);
    }
    opened_.pop_front();
  }
}

std::optional<Reason> Admission::admit_new_site(const IpAddress& sender, std::size_t sites_now,
                                                Clock::time_point now) {
  forget_expired(now);
  if (sites_now >= limits_.max_sites) return Reason::too_many_sites;
  const Key key = key_of(sender);
  const auto found = windows_.find(key);
  const std::size_t created = found == windows_.end() ? 0 : found->second.created;
  if (created >= limits_.new_sites_per_hour) return Reason::rate_limited;
  ++window_of(key, now).created;
  return std::nullopt;
}

void Admission::count_elsewhere(const IpAddress& sender, Clock::time_point now) {
  forget_expired(now);
  ++window_of(key_of(sender), now).created;
}

Admission::Window& Admission::window_of(const Key& key, Clock::time_point now) {
  auto found = windows_.find(key);
  if (found == windows_.end()) {
    found = windows_.emplace(key, Window{now, 0}).first;
    opened_.emplace_back(now, key);
  }
  return found->second;
}

}  // namespace venkoip::board
