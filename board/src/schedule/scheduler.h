#pragma once
// The one timed wait that finds overdue sites when no report arrives at all. The deadline
// thread blocks in WaitDue until the earliest deadline of all sites; it wakes only when
// that deadline comes, when a new deadline is earlier than the one it sleeps on (a new site,
// a shorter interval), or on Stop. A report that pushes a deadline later wakes nobody.
//
// Thread-safe. One thread calls WaitDue (see RunDeadlines); any thread may set deadlines
// (the Registry does, under its own lock) or Stop.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schedule/clock.h"
#include "schedule/deadline_queue.h"
#include "sites/registry.h"

namespace venkoip::board {

class Scheduler final : public DeadlineSink {
 public:
  explicit Scheduler(Clock& clock);

  void SetDeadline(const std::string& site, std::optional<TimeMs> at) override;

  // Blocks until at least one deadline has come and returns those sites (removed from the
  // queue); nullopt once Stop has been called.
  std::optional<std::vector<std::string>> WaitDue();

  // Makes WaitDue return nullopt now and from then on (a signal, the end of the program).
  void Stop();

  // How many times the waiting thread has come back from a wait: with two deadlines and
  // nothing else happening, one per deadline.
  std::uint64_t WakeUps() const;
  // How many of those another thread asked for by setting an earlier deadline. Counted
  // where the request is made, so a test can tell a wake for a deadline from one for a
  // report even when the clock moves on before the waiter has looked.
  std::uint64_t EarlyWakes() const;
  std::size_t Pending() const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  DeadlineQueue queue_;
  bool stopped_ = false;
  bool waiting_ = false;
  std::optional<TimeMs> sleeping_until_;  // the deadline the waiter sleeps on, while waiting_
  std::uint64_t wake_ups_ = 0;
  std::uint64_t early_wakes_ = 0;
};

// The deadline thread's body: until the scheduler stops, waits for due sites, advances each
// in the registry at the clock's time, and hands the changes of one wake-up (never empty) to
// `on_changes` together, so they can be stored in one transaction and their events
// delivered. Exceptions from on_changes propagate.
void RunDeadlines(Scheduler& scheduler, Registry& registry, Clock& clock,
                  const std::function<void(std::vector<Change>&&)>& on_changes);

}  // namespace venkoip::board
