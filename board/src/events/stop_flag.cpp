/*
 * A flag under a mutex that stays set once Stop has run: sleepers wake early, and a later SleepFor
 * returns false at once.
 */
#include "events/sink.h"

namespace venkoip::board {

void StopFlag::Stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopFlag::Stopped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopped_;
}

bool StopFlag::SleepFor(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !cv_.wait_for(lock, span, [this] { return stopped_; });
}

}  // namespace venkoip::board
