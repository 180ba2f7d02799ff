#pragma once
// Monotonic time in milliseconds, injectable so that schedules are tested without sleeping.
// The clock also does the one kind of waiting that schedules need: blocking on a condition
// variable until a deadline on this clock, so that a fake clock controls both what time it
// is and when a sleeper wakes.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace venkoip {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() = 0;

  // Blocks the calling thread on `wake` until it is notified or, when deadline_ms is given,
  // until NowMs() has reached deadline_ms; without a deadline only a notification ends the
  // wait. `lock` holds wake's mutex on entry and on return and is released while blocked,
  // as with std::condition_variable::wait. The call may return early; the caller re-checks
  // its own state and waits again. The default waits for the remaining span in real time,
  // which suits any clock that advances with real time.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         std::optional<std::int64_t> deadline_ms);
};

// The machine's monotonic clock (std::chrono::steady_clock).
class SteadyClock final : public Clock {
 public:
  std::int64_t NowMs() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::optional<std::int64_t> deadline_ms) override;
};

}  // namespace venkoip
