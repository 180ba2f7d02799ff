#pragma once
// The board's clock: wall-clock time for the sites' stamps, and the one kind of waiting the
// schedule needs. Injected, so that the deadline rules and the wake-up count are tested
// without sleeping.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "sites/site.h"

namespace venkoip::board {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what is stored and shown.
  virtual TimeMs NowMs() = 0;
  // A monotonic count of milliseconds (any origin): what spans are measured on, so a step of
  // the wall clock can be told from time passing.
  virtual std::int64_t SteadyMs() = 0;

  // Blocks on `wake` (whose mutex `lock` holds, released while blocked) until notified or,
  // with a deadline, until NowMs() reaches it; without one only a notification ends the
  // wait. May return early; the caller re-checks its state and waits again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         std::optional<TimeMs> deadline_ms) = 0;
};

// The machine's clock. Deadlines are wall-clock instants, but the wait itself is measured
// on the steady clock for the span that remains, so a step of the wall clock during a wait
// neither cuts it short nor stretches it; the waiter re-reads the time when it wakes.
//
// Its wall clock may be set off from the machine's by a span (SetOffset): boards that share
// a database read the time as the database's server does, so that they all judge a site's
// deadline at the same instant whatever their machines' clocks say.
class SystemClock final : public Clock {
 public:
  TimeMs NowMs() override;
  std::int64_t SteadyMs() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::optional<TimeMs> deadline_ms) override;

  // NowMs() is the machine's wall clock plus `offset_ms` from now on.
  void SetOffset(std::int64_t offset_ms) { offset_ms_ = offset_ms; }
  std::int64_t Offset() const { return offset_ms_; }
  // The machine's own wall clock.
  static TimeMs MachineMs();

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

}  // namespace venkoip::board
