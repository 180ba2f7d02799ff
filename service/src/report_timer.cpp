#include "report_timer.h"

#include <exception>
#include <utility>

#include "errors.h"

namespace venkoip {

namespace {

void Deliver(const std::function<void()>& handler,
             const std::function<void(const std::string&)>& on_failure) {
  try {
    if (handler) handler();
  } catch (const Exception& e) {
    if (on_failure) on_failure(e.Message());
  } catch (const std::exception& e) {
    if (on_failure) on_failure(e.what());
  } catch (...) {
    // Something that is not an exception object has no message; the failure is still
    // made known, with an empty text, and the loop goes on.
    if (on_failure) on_failure(std::string());
  }
}

}  // namespace

ReportTimer::ReportTimer(Clock& clock, std::uint32_t interval_ms)
    : clock_(clock), interval_(interval_ms) {}

ReportTimer::~ReportTimer() = default;

bool ReportTimer::Enabled() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return enabled_;
}

void ReportTimer::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled_) due_ms_ = clock_.NowMs() + interval_;
  Changed();
}

std::uint32_t ReportTimer::Interval() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return interval_;
}

void ReportTimer::SetInterval(std::uint32_t interval_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (period_set_ && interval_ms == interval_) return;
  interval_ = interval_ms;
  // The first period ever set starts the count even when it equals the placeholder: the
  // placeholder had no running count to keep.
  period_set_ = true;
  if (enabled_) due_ms_ = clock_.NowMs() + interval_;
  Changed();
}

std::optional<std::int64_t> ReportTimer::NextTickMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!CanTick()) return std::nullopt;
  return due_ms_;
}

bool ReportTimer::TakeTick(std::int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!CanTick() || now_ms < due_ms_) return false;
  // The next tick keeps the phase counted from the last change: a cycle that ran past one
  // or more due times yields this one tick, and the next falls on the first due time still
  // ahead.
  const std::int64_t period = interval_;
  due_ms_ += period;
  if (due_ms_ <= now_ms) due_ms_ += ((now_ms - due_ms_) / period + 1) * period;
  return true;
}

void ReportTimer::Attach(MainLoop* loop) {
  std::lock_guard<std::mutex> guard(mutex_);
  loop_ = loop;
}

void ReportTimer::Detach() {
  std::lock_guard<std::mutex> guard(mutex_);
  loop_ = nullptr;
}

void ReportTimer::Changed() {
  // Waking the loop under mutex_ keeps the order of the two locks fixed (timer, then loop)
  // and lets Detach guarantee that no wake reaches a loop that has stopped running.
  if (loop_ != nullptr) loop_->Wake();
}

MainLoop::MainLoop(Clock& clock) : clock_(clock) {}

void MainLoop::Run(ReportTimer& timer,
                   std::function<void(const std::string& message)> on_failure) {
  timer.Attach(this);
  struct Detacher {
    ReportTimer& timer;
    ~Detacher() { timer.Detach(); }
  } detacher{timer};

  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_) return;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      Deliver(task, on_failure);
      continue;
    }
    const std::uint64_t seen = changes_;
    // The timer is asked without the loop's own lock held: a change of the timer takes the
    // timer's lock first and the loop's second, so the loop never takes them the other way.
    lock.unlock();
    const std::optional<std::int64_t> due = timer.NextTickMs();
    if (due && clock_.NowMs() >= *due) {
      DeliverDueTick(timer, on_failure);
      continue;
    }
    lock.lock();
    // Anything that happened since `seen` (a change of the timer, a task, Quit) may have
    // made the answer above stale; look again rather than sleep on it.
    if (changes_ != seen) continue;
    clock_.WaitUntil(lock, wake_, due);
  }
}

void MainLoop::DeliverDueTick(ReportTimer& timer,
                              const std::function<void(const std::string&)>& on_failure) {
  std::lock_guard<CycleLock> cycle(timer.Cycles());
  // While this thread waited for the lock, a cycle on another thread may have set a new
  // period, the timer may have been turned off, or the loop may have been told to quit:
  // only a tick that is still due now is delivered, so the period a start cycle sets
  // cancels the tick the old one would have given.
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (quit_) return;
  }
  if (!timer.TakeTick(clock_.NowMs())) return;
  Deliver(timer.OnTimer, on_failure);
}

void MainLoop::Quit() {
  std::lock_guard<std::mutex> guard(mutex_);
  quit_ = true;
  ++changes_;
  wake_.notify_all();
}

void MainLoop::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(mutex_);
  tasks_.push_back(std::move(task));
  ++changes_;
  wake_.notify_all();
}

void MainLoop::Wake() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++changes_;
  wake_.notify_all();
}

}  // namespace venkoip
