// How fast one sender may report. Reports are unauthenticated, and each one the board takes
// costs the writer a share of a commit and the disk a line of log, so every report, for a
// known site or a new one, first takes a token from its sender's bucket: `per_second`
// reports per second, with a burst of ten seconds' worth.
//
// An IPv4 sender is one address. An IPv6 host usually holds a whole /64 and its network a
// /56 or a /48, so an IPv6 report must find room in three buckets at once: its /64 (the
// rate), its /56 (four times the rate) and its /48 (sixteen times).
//
// Memory is bounded: a bucket that has refilled is forgotten (a full bucket is the same as
// none), and at most `max_buckets` are tracked; at the cap, the bucket that is nearest to
// full makes room, since forgetting it gives its sender the least.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "reception/address.h"

namespace venkoip::board {

struct SenderRateLimits {
  std::uint32_t per_second = 100;    // per IPv4 address or IPv6 /64; 0: no limit
  std::size_t max_buckets = 100000;  // an IPv6 sender holds three, an IPv4 sender one
};

class SenderRate {
 public:
  using Clock = std::chrono::steady_clock;

  // The burst: a sender idle for this long may send this long's worth at once.
  static constexpr Clock::duration kBurst = std::chrono::seconds(10);

  explicit SenderRate(SenderRateLimits limits) : limits_(limits) {}

  // True if `sender` may send one more report at `now`, which is then counted in each of
  // its buckets; false if one of them is empty, and then nothing is counted.
  bool admit(const IpAddress& sender, Clock::time_point now);

  // Buckets not yet full again (after the last admit's clean-up).
  std::size_t tracked_buckets() const { return full_at_.size(); }

 private:
  struct Key {
    std::array<std::uint8_t, 16> prefix{};  // the address, zero past prefix_bits
    std::uint8_t prefix_bits = 128;         // over the 128-bit form: an IPv4 address is 128
    auto operator<=>(const Key&) const = default;
  };
  struct Level {
    Key key;
    Clock::duration cost;  // the time one report takes to refill in this bucket
  };

  void forget_full(Clock::time_point now);

  SenderRateLimits limits_;
  // Each bucket is kept as the instant it is full again: a report costs `cost` of refill
  // time and fits while the refill still owed stays within kBurst. A bucket whose instant
  // has passed is full, and is dropped.
  std::map<Key, Clock::time_point> full_at_;
  std::set<std::pair<Clock::time_point, Key>> by_full_at_;  // the same, soonest full first
};

}  // namespace venkoip::board
