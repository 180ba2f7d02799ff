#pragma once
// The report timer (Timer1) and the main thread's loop that delivers its ticks.
//
// The timer itself never sleeps and owns no thread: it keeps its settings and the due time
// of its next tick, and the loop running on the main thread blocks until that due time and
// then calls OnTimer. Every rule the service relies on lives here:
// - it ticks only while it is enabled, its period is not 0, and a period has been set since
//   it was created (the period it is created with is a placeholder that never ticks, so
//   the first tick comes one period after the start cycle has set the real one, and never
//   if that cycle fails first);
// - turning it on starts a full period; turning it off stops the ticks at once;
// - setting the period or the on/off state to the value it already has changes nothing, so
//   the cadence stays one tick per period however long each cycle takes;
// - a new period restarts the count while it is on, and is only stored while it is off;
//   setting the period never turns it on;
// - ticks do not nest, and ticks that fell due while a cycle ran are delivered once, after
//   it, keeping the phase of the cadence.
//
// Unlike a system timer it needs no resource from the system, so turning it on or setting
// its period cannot be refused.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "clock.h"

namespace venkoip {

class MainLoop;

// The one lock that keeps report cycles from overlapping, whichever thread runs them: the
// loop holds it while it delivers a tick, the start handler while it runs the start cycle.
// It also counts the threads blocked on it, which lets a test see a tick that waits behind
// a running cycle.
class CycleLock {
 public:
  void lock() {
    waiting_.fetch_add(1);
    mutex_.lock();
    waiting_.fetch_sub(1);
  }
  void unlock() { mutex_.unlock(); }
  int Waiting() const { return waiting_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
};

class ReportTimer {
 public:
  explicit ReportTimer(Clock& clock, std::uint32_t interval_ms = 1);
  ReportTimer(const ReportTimer&) = delete;
  ReportTimer& operator=(const ReportTimer&) = delete;
  ~ReportTimer();

  // All four may be called from any thread; they never wait for a running cycle.
  bool Enabled() const;
  void SetEnabled(bool enabled);
  std::uint32_t Interval() const;
  void SetInterval(std::uint32_t interval_ms);

  // The tick handler, run by the loop with Cycles() held. Set it before the loop runs.
  std::function<void()> OnTimer;

  CycleLock& Cycles() { return cycles_; }

  // The due time of the next tick on the clock, or nothing while the timer cannot tick.
  std::optional<std::int64_t> NextTickMs() const;

 private:
  friend class MainLoop;

  // Consumes the tick due at now_ms, if there is one, and schedules the one after it.
  bool TakeTick(std::int64_t now_ms);
  void Attach(MainLoop* loop);
  void Detach();
  bool CanTick() const { return enabled_ && interval_ != 0 && period_set_; }
  // Called with mutex_ held after every change that may move the next tick.
  void Changed();

  Clock& clock_;
  CycleLock cycles_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::uint32_t interval_;
  bool period_set_ = false;
  std::int64_t due_ms_ = 0;
  MainLoop* loop_ = nullptr;
};

// The main thread's loop: runs posted tasks and the report timer's ticks, one at a time, on
// the thread that calls Run, and blocks in between: while nothing is due it makes no
// wake-up at all, only one timed wait until the next tick (or an untimed one while the timer
// cannot tick), cut short by a change of the timer, a posted task or Quit.
class MainLoop {
 public:
  explicit MainLoop(Clock& clock);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs until Quit. An exception that escapes a tick or a task goes to on_failure with its
  // message (an empty one for anything that is not a std::exception); the loop goes on.
  void Run(ReportTimer& timer, std::function<void(const std::string& message)> on_failure);

  // Thread-safe. Run returns once the tick or task it is delivering has ended; a Quit made
  // before Run makes Run return at once.
  void Quit();

  // Thread-safe. Queues a task for the loop's thread; tasks run before due ticks.
  void Post(std::function<void()> task);

 private:
  friend class ReportTimer;

  void Wake();
  void DeliverDueTick(ReportTimer& timer,
                      const std::function<void(const std::string&)>& on_failure);

  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::uint64_t changes_ = 0;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace venkoip
