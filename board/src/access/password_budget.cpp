/*
 * Keeps recent password failures per address and rations how many checks run at once. The gate
 * takes a Slot, asks RetryAfter, runs its check and reports a wrong password through Failed. One
 * mutex guards both the failure map and the busy count.
 */
#include "access/password_budget.h"

#include <algorithm>

namespace venkoip::board {

PasswordBudget::Key PasswordBudget::KeyOf(const IpAddress& peer) {
  Key key = peer.bytes;
  if (!peer.is_v4()) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

void PasswordBudget::Forget(Clock::time_point now) {
  // back() needs a non-empty deque: Failed pushes as soon as it creates one, and RetryAfter erases
  // one it drains.
  std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.back() >= kWindow; });
  if (failures_.size() >= kAddresses) failures_.clear();
}

int PasswordBudget::RetryAfter(const IpAddress& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(KeyOf(peer));
  if (found == failures_.end()) return 0;
  std::deque<Clock::time_point>& times = found->second;
  while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
  if (times.empty()) {
    failures_.erase(found);
    return 0;
  }
  if (times.size() < kFailures) return 0;
  // With ten failures, the oldest 42.5 s ago, 17.5 s remain and the answer is 18; rounding down
  // would invite a retry too early.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(times.front() + kWindow - now);
  return std::max(1, static_cast<int>(wait.count()));
}

void PasswordBudget::Failed(const IpAddress& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Runs before the lookup below, because Forget may clear the map and leave a reference into it
  // dangling.
  if (failures_.size() >= kAddresses) Forget(now);
  std::deque<Clock::time_point>& times = failures_[KeyOf(peer)];
  times.push_back(now);
  while (times.size() > kFailures) times.pop_front();
}

PasswordBudget::Slot::Slot(PasswordBudget& budget) : budget_(budget) {
  std::unique_lock lock(budget_.mutex_);
  // Waiting releases the mutex, so a Slot being destroyed can lower busy_ and wake this one.
  held_ = budget_.freed_.wait_for(lock, kSlotWait, [&] { return budget_.busy_ < kSlots; });
  if (held_) ++budget_.busy_;
}

PasswordBudget::Slot::~Slot() {
  if (!held_) return;
  std::lock_guard lock(budget_.mutex_);
  --budget_.busy_;
  budget_.freed_.notify_one();
}

}  // namespace venkoip::board
