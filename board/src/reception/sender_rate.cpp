/*
 * Admits or refuses one report per call by moving each of the sender's buckets to a later
 * full-again instant. admit works out the new instants for all levels first and writes them only
 * when all fit. full_at_ and by_full_at_ hold the same buckets under two orders, so every
 * insertion, change and removal must touch both.
 */
#include "reception/sender_rate.h"

#include <algorithm>

namespace venkoip::board {

namespace {

// The IPv6 prefixes an address is counted in, and how many times the base rate each holds.
struct Prefix {
  std::uint8_t bits;
  std::uint32_t times;
};
constexpr std::array<Prefix, 3> kIpv6Prefixes = {{{64, 1}, {56, 4}, {48, 16}}};

}  // namespace

void SenderRate::forget_full(Clock::time_point now) {
  while (!by_full_at_.empty() && by_full_at_.begin()->first <= now) {
    // The key is read from the set's first element, so the map entry goes first; the other order
    // would take the key of the next bucket.
    full_at_.erase(by_full_at_.begin()->second);
    by_full_at_.erase(by_full_at_.begin());
  }
}

bool SenderRate::admit(const IpAddress& sender, Clock::time_point now) {
  if (limits_.per_second == 0) return true;
  // At 100 per second an IPv6 report costs 10 ms in its /64, 2.5 ms in its /56 and 0.625 ms in its
  // /48, so the 10 s burst holds 1000, 4000 and 16000 reports. The zero limit must return before
  // this division.
  const Clock::duration base_cost = Clock::duration(std::chrono::seconds(1)) / limits_.per_second;

  std::array<Level, kIpv6Prefixes.size()> levels;
  std::size_t count = 0;
  if (sender.is_v4()) {
    levels[count++] = Level{Key{sender.bytes, 128}, base_cost};
  } else {
    for (const Prefix& prefix : kIpv6Prefixes) {
      Key key{sender.bytes, prefix.bits};
      // Clears whole bytes, so the prefix lengths must be multiples of 8: /56 keeps bytes 0 to 6.
      std::fill(key.prefix.begin() + prefix.bits / 8, key.prefix.end(), 0);
      levels[count++] = Level{key, base_cost / prefix.times};
    }
  }

  forget_full(now);
  std::array<Clock::time_point, kIpv6Prefixes.size()> after;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto found = full_at_.find(levels[i].key);
    if (found == full_at_.end()) ++missing;
    Clock::time_point from = found == full_at_.end() ? now : std::max(found->second, now);
    after[i] = from + levels[i].cost;
    if (after[i] - now > kBurst) return false;
  }
  // Room for the new buckets: the others nearest to full go (never this sender's own).
  auto own = [&](const Key& key) {
    for (std::size_t i = 0; i < count; ++i) {
      if (levels[i].key == key) return true;
    }
    return false;
  };
  while (full_at_.size() + missing > limits_.max_buckets) {
    auto victim = by_full_at_.begin();
    while (victim != by_full_at_.end() && own(victim->second)) ++victim;
    if (victim == by_full_at_.end()) break;
    full_at_.erase(victim->second);
    by_full_at_.erase(victim);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto [entry, inserted] = full_at_.try_emplace(levels[i].key, after[i]);
    if (!inserted) {
      // The old pair is found by its old instant, so it must be erased before the map entry is
      // overwritten.
      by_full_at_.erase({entry->second, entry->first});
      entry->second = after[i];
    }
    by_full_at_.emplace(after[i], levels[i].key);
  }
  return true;
}

}  // namespace venkoip::board
