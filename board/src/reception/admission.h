// Who may add a site. Reports are unauthenticated, so a flood of invented identifiers must
// not grow the board without end nor crowd out the sites it has: a new site is refused
// beyond --max-sites, and an address may create only so many new sites per hour. Reports
// for sites the board already holds are never refused here. Where boards share the store,
// both limits follow the sites the other boards created, as this board learns of them (a
// second later): a burst spread over the boards within that second may pass them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "reception/address.h"
#include "reception/reason.h"

namespace venkoip::board {

struct AdmissionLimits {
  std::size_t max_sites = 100000;
  // Per sender address; for IPv6 per /64, and four times that per /56, sixteen per /48.
  std::size_t new_sites_per_hour = 100;
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  // For a site the board does not hold yet: nothing if `sender` may create it now, with
  // `sites_now` sites held; then the creation counts against the sender's hour. Otherwise
  // too_many_sites or rate_limited, and nothing is counted.
  std::optional<Reason> admit_new_site(const IpAddress& sender, std::size_t sites_now,
                                       Clock::time_point now);
  // Counts a site that `sender` created through another board sharing the store against the
  // sender's hour, so that boards behind one balancer share each sender's limit.
  void count_elsewhere(const IpAddress& sender, Clock::time_point now);

  // How many windows are open (a sender's, and an IPv6 sender's prefixes; bounded by the
  // new sites of the last hour).
  std::size_t tracked_senders() const { return windows_.size(); }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct Window {
    Clock::time_point start;
    std::size_t created = 0;
  };

  struct Bucket {
    Key key;
    std::size_t limit;
  };
  // The windows that a sender's new site counts in, each with its limit.
  std::vector<Bucket> buckets_of(const IpAddress& sender) const;
  void forget_expired(Clock::time_point now);
  Window& window_of(const Key& key, Clock::time_point now);

  AdmissionLimits limits_;
  std::map<Key, Window> windows_;
  // Windows in the order they opened, so the expired ones are dropped from the front.
  std::deque<std::pair<Clock::time_point, Key>> opened_;
};

}  // namespace venkoip::board
