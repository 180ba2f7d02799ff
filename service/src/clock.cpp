/*
 * Blocks a thread on a condition variable until a deadline, which the base class turns into a span
 * measured from NowMs() and the steady clock passes on as an absolute time point.
 */
#include "clock.h"

#include <chrono>

namespace venkoip {

void Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                      std::optional<std::int64_t> deadline_ms) {
  if (!deadline_ms) {
    wake.wait(lock);
    return;
  }
  const std::int64_t remaining = *deadline_ms - NowMs();
  // A deadline already reached returns without releasing the lock: with a deadline of 500 and
  // NowMs() at 700, the span is -200.
  if (remaining <= 0) return;
  wake.wait_for(lock, std::chrono::milliseconds(remaining));
}

std::int64_t SteadyClock::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<std::int64_t> deadline_ms) {
  if (!deadline_ms) {
    wake.wait(lock);
    return;
  }
  // NowMs() counts from the steady clock's own epoch, so the deadline converts back exactly.
  wake.wait_until(lock, std::chrono::steady_clock::time_point(
                            std::chrono::milliseconds(*deadline_ms)));
}

}  // namespace venkoip
