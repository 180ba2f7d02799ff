/*
 * Lets tests observe and steer a report cycle from inside its calls. The fake registry and client
 * write to one shared journal, so the order of calls across both can be checked, and then run a
 * test's hook in the middle of the call. A hook typically moves the simulated clock, changes a
 * setting or throws. Hooks and scheduled actions run with none of the fakes' own mutexes held, so
 * they may call back into the same fakes. The manual clock serves tests with real threads:
 * sleepers register with it, and moving its time wakes them.
 */
#include "cycle/fakes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace venkoip::test {

namespace {

constexpr long kErrorFileNotFound = 2;
constexpr long kErrorMoreData = 234;
constexpr long kErrorInvalidHandle = 6;
// The one handle OpenKey gives out; QueryValue and CloseKey refuse any other.
constexpr RegistryKey kKeyHandle = 0x1234;

double TimeScale() {
  const char* text = std::getenv("VENKOIP_TEST_TIME_SCALE");
  if (text == nullptr) return 1.0;
  // atof gives 0 for text that is not a number, so such text, like zero or a negative scale, falls
  // back to 1.
  const double scale = std::atof(text);
  return scale > 0 ? scale : 1.0;
}

}  // namespace

std::chrono::milliseconds Generous(int seconds) {
  // With a scale of 2.5, 30 seconds become 30 * 1000 * 2.5 = 75000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 * TimeScale()));
}

bool Eventually(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + Generous();
  while (!pred()) {
    // The limit is checked only after pred has failed, so pred runs at least once.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Journal::Add(const std::string& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.push_back(entry);
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_;
}

void Journal::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.clear();
}

bool Journal::Contains(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // rfind from position 0 can match only at the start of the entry.
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

void FakeRegistry::SetText(const std::string& name, const std::string& text) {
  // The count constructor is needed because a "\0" literal would append nothing; "15" is stored as
  // 3 bytes.
  SetTyped(name, kRegSz, text + std::string(1, '\0'));
}

void FakeRegistry::SetTyped(const std::string& name, std::uint32_t type,
                            const std::string& data) {
  std::lock_guard<std::mutex> guard(mutex_);
  values_[name] = Value{type, data};
}

void FakeRegistry::Remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  values_.erase(name);
}

void FakeRegistry::SetKeyExists(bool exists) {
  std::lock_guard<std::mutex> guard(mutex_);
  key_exists_ = exists;
}

void FakeRegistry::FailDataQuery(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  failing_.insert(name);
}

void FakeRegistry::OnOpen(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  on_open_ = std::move(hook);
}

int FakeRegistry::Opens() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return opens_;
}

int FakeRegistry::Closes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closes_;
}

long FakeRegistry::OpenKey(const std::string& path, std::uint32_t, RegistryKey* key) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A refused open is neither counted nor journalled. The access mask is ignored, so all of
    // OpenSettings' attempts end alike.
    if (!key_exists_ || path != "Software\\Venko Apps\\ip") return kErrorFileNotFound;
    ++opens_;
    *key = kKeyHandle;
    // Copied so that it can run after the mutex is released: a hook that calls SetText would
    // otherwise lock the same mutex twice.
    hook = on_open_;
  }
  journal_.Add("open");
  if (hook) hook();
  return 0;
}

long FakeRegistry::QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type,
                              char* data, std::uint32_t* size) {
  // ReadSetting asks for the size first, with null data, so only that query is journalled. It is
  // noted before any check, so reading a missing value leaves an entry too.
  if (data == nullptr) journal_.Add("read " + name);
  std::lock_guard<std::mutex> guard(mutex_);
  if (key != kKeyHandle) return kErrorInvalidHandle;
  const auto value = values_.find(name);
  if (value == values_.end()) return kErrorFileNotFound;
  const std::uint32_t stored = static_cast<std::uint32_t>(value->second.data.size());
  if (data == nullptr) {
    *type = value->second.type;
    *size = stored;
    return 0;
  }
  // Placed after the size query has returned, so ReadSetting gets past its first call and raises
  // "Failed to get data".
  if (failing_.count(name) != 0) return kErrorFileNotFound;
  // On entry *size is the capacity of the buffer, on success the number of bytes copied.
  if (*size < stored) return kErrorMoreData;
  std::memcpy(data, value->second.data.data(), stored);
  *type = value->second.type;
  *size = stored;
  return 0;
}

long FakeRegistry::CloseKey(RegistryKey key) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (key != kKeyHandle) return kErrorInvalidHandle;
    ++closes_;
  }
  journal_.Add("close");
  return 0;
}

std::string FakeClient::Host() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return host_;
}

bool FakeClient::Connected() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connected_;
}

bool FakeClient::SawNesting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return nested_;
}

void FakeClient::During(const std::string& step) {
  // Called without mutex_ held, since a hook may ask Connected(), which locks it.
  if (during) during(step);
}

void FakeClient::SetHost(const std::string& host) {
  journal_.Add("SetHost " + host);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    host_ = host;
  }
  During("SetHost");
}

void FakeClient::Connect(int timeout_ms) {
  journal_.Add("Connect " + std::to_string(timeout_ms));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Looked at before the hook runs, so an overlapping Connect is noted even if the hook then
    // throws.
    if (connected_) nested_ = true;
  }
  During("Connect");
  std::lock_guard<std::mutex> guard(mutex_);
  // Reached only when the hook returns; a hook that throws leaves the client unconnected.
  connected_ = true;
}

void FakeClient::Get(const std::string& url) {
  journal_.Add("Get " + url);
  During("Get");
}

void FakeClient::Disconnect() noexcept {
  journal_.Add("Disconnect");
  std::lock_guard<std::mutex> guard(mutex_);
  connected_ = false;
}

void SimulatedClock::At(std::int64_t at_ms, std::function<void()> action) {
  actions_.emplace(at_ms, std::move(action));
}

void SimulatedClock::Advance(std::int64_t ms) {
  const std::int64_t end = now_ + ms;
  while (!actions_.empty() && actions_.begin()->first <= end) {
    auto next = actions_.begin();
    // An action that is already overdue runs at the current time; the clock never goes back.
    now_ = std::max(now_, next->first);
    std::function<void()> action = std::move(next->second);
    // Removed before it runs, because the action may itself call Advance and would otherwise find
    // itself still due.
    actions_.erase(next);
    action();
  }
  // A nested Advance may have passed end: from 0, Advance(1000) with an action at 500 that
  // advances 2000 ms finishes at 2500, not 1000.
  now_ = std::max(now_, end);
}

// Runs at most one action per call, so the caller rechecks its state after each. An action due
// exactly at the deadline goes before the timeout.
void SimulatedClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                               std::optional<std::int64_t> deadline_ms) {
  waits_.push_back(Wait{now_, deadline_ms});
  // What another thread would do while this one sleeps runs here, with the sleeper's lock
  // released as a real wait releases it; the sleeper then wakes and looks again.
  if (!actions_.empty() && (!deadline_ms || actions_.begin()->first <= *deadline_ms)) {
    auto next = actions_.begin();
    now_ = std::max(now_, next->first);
    std::function<void()> action = std::move(next->second);
    actions_.erase(next);
    lock.unlock();
    action();
    lock.lock();
    return;
  }
  if (deadline_ms) {
    // A deadline already in the past returns at once with the time unchanged.
    now_ = std::max(now_, *deadline_ms);
    return;
  }
  // If on_idle throws or is not set, the exception leaves with the lock released; unique_lock
  // tracks that and does not unlock again.
  lock.unlock();
  if (on_idle) {
    on_idle();
  } else {
    throw std::logic_error("the loop would sleep for ever and nothing is scheduled");
  }
  lock.lock();
}

std::int64_t ManualClock::NowMs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

void ManualClock::Advance(std::int64_t ms) {
  std::vector<std::pair<std::mutex*, std::condition_variable*>> to_wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += ms;
    // Only collected here and locked after mutex_ is released: WaitUntil takes mutex_ while
    // holding the sleeper's mutex, so the opposite order could deadlock.
    for (Sleeper* s : sleepers_) to_wake.emplace_back(s->mutex, s->wake);
  }
  // Taking each sleeper's own mutex before notifying means a sleeper that registered but
  // has not yet blocked is already blocked when the notification comes.
  for (auto& [mutex, wake] : to_wake) {
    std::lock_guard<std::mutex> guard(*mutex);
    wake->notify_all();
  }
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<std::int64_t> deadline_ms) {
  // Lives on this thread's stack, so its pointer must leave sleepers_ before the function returns.
  Sleeper self{lock.mutex(), &wake, deadline_ms};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked under the same lock as the registration: an Advance either came earlier and shows in
    // now_, or comes later and finds this sleeper.
    if (deadline_ms && now_ >= *deadline_ms) return;
    sleepers_.push_back(&self);
    changed_.notify_all();
  }
  // Has no predicate and may return before the deadline, as Advance wakes every sleeper however
  // small the step; the caller must look at the time again.
  wake.wait(lock);
  std::lock_guard<std::mutex> guard(mutex_);
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
}

bool ManualClock::AwaitSleeper(std::optional<std::int64_t> deadline_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, Generous(), [&] {
    // Two empty optionals compare equal, so nullopt matches only an untimed sleeper.
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return s->deadline == deadline_ms; });
  });
}

void Event::Set() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

bool Event::Await() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before blocking, so a Set that came first is not missed.
  return cv_.wait_for(lock, Generous(), [&] { return set_; });
}

}  // namespace venkoip::test
