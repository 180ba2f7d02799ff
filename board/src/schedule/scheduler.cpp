/*
 * Lets one thread sleep until the earliest deadline while others change the deadlines. The mutex
 * guards the queue, the stop flag and the record of what the waiter sleeps on; WaitDue gives it up
 * only while blocked. RunDeadlines loops on WaitDue and passes on what the due sites changed.
 */
#include "schedule/scheduler.h"

#include <utility>

namespace venkoip::board {

Scheduler::Scheduler(Clock& clock) : clock_(clock) {}

void Scheduler::SetDeadline(const std::string& site, std::optional<TimeMs> at) {
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.Set(site, at);
  // Only a deadline earlier than the one the waiter sleeps on needs it awake; every report
  // moves its site's deadline later, and that must cost the waiter nothing.
  if (waiting_ && at && (!sleeping_until_ || *at < *sleeping_until_)) {
    // An empty `sleeping_until_` means a sleep without a deadline, which any new deadline must
    // end.
    ++early_wakes_;
    wake_.notify_all();
  }
}

std::optional<std::vector<std::string>> Scheduler::WaitDue() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Checked before the queue: after Stop, sites already due stay queued and are not returned.
    if (stopped_) return std::nullopt;
    std::vector<std::string> due = queue_.PopDue(clock_.NowMs());
    if (!due.empty()) return due;
    waiting_ = true;
    sleeping_until_ = queue_.Earliest();
    clock_.WaitUntil(lock, wake_, sleeping_until_);
    waiting_ = false;
    ++wake_ups_;
  }
}

void Scheduler::Stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Set under the mutex, so it cannot slip in between the waiter's check and its sleep and lose
  // the notification.
  stopped_ = true;
  wake_.notify_all();
}

std::uint64_t Scheduler::WakeUps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return wake_ups_;
}

std::uint64_t Scheduler::EarlyWakes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return early_wakes_;
}

std::size_t Scheduler::Pending() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return queue_.Size();
}

void RunDeadlines(Scheduler& scheduler, Registry& registry, Clock& clock,
                  const std::function<void(std::vector<Change>&&)>& on_changes) {
  while (std::optional<std::vector<std::string>> due = scheduler.WaitDue()) {
    // Read once, so all sites of one wake-up are advanced to the same instant.
    const TimeMs now = clock.NowMs();
    std::vector<Change> changes;
    for (const std::string& site : *due) {
      if (std::optional<Change> change = registry.Advance(site, now)) {
        changes.push_back(std::move(*change));
      }
    }
    if (!changes.empty()) on_changes(std::move(changes));
  }
}

}  // namespace venkoip::board
