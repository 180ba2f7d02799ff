// Bounds the password checks that callers can make the board run. A bcrypt check is slow on
// purpose (tens to hundreds of milliseconds of a core), and anyone who reaches the board
// listener can ask for one with any "Authorization: Basic" header. So:
// - at most kSlots checks run at once; a request that finds none free within kSlotWait is
//   refused (503) rather than queued without end;
// - each caller address (for IPv6 its /64) may fail kFailures checks within kWindow; beyond
//   that it is refused (429) without a check until its oldest failure leaves the window.
// A password that was verified once is remembered by the gate and costs no check, so an
// operator who got in is never held by an attacker's failures.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include "reception/address.h"

namespace venkoip::board {

class PasswordBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kSlots = 2;
  static constexpr auto kSlotWait = std::chrono::seconds(2);
  static constexpr std::size_t kFailures = 10;
  static constexpr auto kWindow = std::chrono::minutes(1);
  // Addresses remembered at most; past it the ones whose failures all left the window go
  // first, then the whole memory (an attacker with that many addresses is not slowed by it).
  static constexpr std::size_t kAddresses = 65536;

  // Whole seconds until `peer` may try again (at least 1), or 0 when it may try now.
  int RetryAfter(const IpAddress& peer, Clock::time_point now);
  // Records a failed check of `peer`.
  void Failed(const IpAddress& peer, Clock::time_point now);

  // Holds one of the slots while it lives; check Held() first.
  class Slot {
   public:
    explicit Slot(PasswordBudget& budget);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool Held() const { return held_; }

   private:
    PasswordBudget& budget_;
    bool held_ = false;
  };

 private:
  using Key = std::array<std::uint8_t, 16>;
  static Key KeyOf(const IpAddress& peer);
  void Forget(Clock::time_point now);

  std::mutex mutex_;
  std::condition_variable freed_;
  int busy_ = 0;
  std::map<Key, std::deque<Clock::time_point>> failures_;  // each address's, oldest first
};

}  // namespace venkoip::board
