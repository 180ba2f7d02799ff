#include "reception/admission.h"

#include <algorithm>
#include <utility>

namespace venkoip::board {

namespace {
constexpr auto kHour = std::chrono::hours(1);
}

std::vector<Admission::Bucket> Admission::buckets_of(const IpAddress& sender) const {
  // One IPv6 host usually owns a whole /64, and a site a /56 or a /48: counting per address
  // there would let one network create sites without limit. So an IPv6 sender must find
  // room in its /64 (the limit), its /56 (four times) and its /48 (sixteen times), as the
  // sender rate counts them. A prefix's key keeps its length in the last byte, which the
  // prefix itself leaves zero.
  if (sender.is_v4()) return {{sender.bytes, limits_.new_sites_per_hour}};
  std::vector<Bucket> buckets;
  for (auto [bits, share] : {std::pair{64, 1}, std::pair{56, 4}, std::pair{48, 16}}) {
    Key key = sender.bytes;
    std::fill(key.begin() + bits / 8, key.end(), 0);
    key[15] = static_cast<std::uint8_t>(bits);
    buckets.push_back({key, limits_.new_sites_per_hour * share});
  }
  return buckets;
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
  const std::vector<Bucket> buckets = buckets_of(sender);
  for (const Bucket& bucket : buckets) {
    const auto found = windows_.find(bucket.key);
    const std::size_t created = found == windows_.end() ? 0 : found->second.created;
    if (created >= bucket.limit) return Reason::rate_limited;
  }
  for (const Bucket& bucket : buckets) ++window_of(bucket.key, now).created;
  return std::nullopt;
}

void Admission::count_elsewhere(const IpAddress& sender, Clock::time_point now) {
  forget_expired(now);
  for (const Bucket& bucket : buckets_of(sender)) ++window_of(bucket.key, now).created;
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
