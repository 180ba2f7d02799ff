/*
 * Supplies the wall-clock and steady times in milliseconds, and the blocking wait. WaitUntil turns
 * a wall-clock deadline, offset included, into a remaining span once, before it blocks, so a later
 * SetOffset does not change a wait already begun.
 */
#include "schedule/clock.h"

#include <chrono>

namespace venkoip::board {

TimeMs SystemClock::MachineMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimeMs SystemClock::NowMs() { return MachineMs() + offset_ms_.load(std::memory_order_relaxed); }

std::int64_t SystemClock::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<TimeMs> deadline_ms) {
  if (!deadline_ms) {
    wake.wait(lock);
    return;
  }
  const TimeMs remaining = *deadline_ms - NowMs();
  // A deadline already reached returns without releasing the lock or blocking.
  if (remaining <= 0) return;
  // wait_for measures on the steady clock; see the header for why.
  wake.wait_for(lock, std::chrono::milliseconds(remaining));
}

}  // namespace venkoip::board
