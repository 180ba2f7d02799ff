#include "events/delivery.h"

#include <openssl/evp.h>

#include <cstdio>
#include <utility>

namespace venkoip::board {

namespace {

// Delivered events leave the outbox in groups (one transaction each), at the latest when
// nothing else waits; a crash before that delivers them again, which their ids allow.
constexpr std::size_t kAckGroup = 64;
constexpr auto kStoreRetry = std::chrono::seconds(1);

}  // namespace

std::string CommandKey(const std::string& command) { return "command " + command; }
std::string WebhookKey(const std::string& url) { return "webhook " + url; }

std::string HookName(const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string name = key.substr(0, key.find(' ')) + "-";
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) return name;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < 4 && i < size; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0F];
  }
  return name;
}

Delivery::Delivery(std::unique_ptr<Sink> sink, std::string key, Store& store,
                   DeliveryOptions options)
    : sink_(std::move(sink)), key_(std::move(key)), store_(store), options_(options) {
  counters_.sink = std::string(sink_->Name());
  counters_.hook = HookName(key_);
}

Delivery::~Delivery() { Stop(); }

void Delivery::Start() {
  counters_.pending = store_.PendingCount(key_);
  thread_ = std::thread([this] { Run(); });
}

void Delivery::Post(const std::vector<Event>& events) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Event& event : events) {
    if (!event.deliver) continue;
    ++counters_.pending;
    // Once one event waits in the store alone, the later ones wait there too, so that the
    // outbox's order is kept. A state event may push the newest other event out instead.
    const bool state = IsStateEvent(event.kind);
    if (behind_ || reading_) {
      missed_ = missed_ || reading_;
      state_missed_ = state_missed_ || state;
      continue;
    }
    if (state_events_.size() + other_events_.size() >= options_.window) {
      behind_ = true;
      if (!state || other_events_.empty()) {
        state_missed_ = state_missed_ || state;
        continue;
      }
      other_events_.pop_back();
    }
    (state ? state_events_ : other_events_).push_back(event);
  }
  cv_.notify_all();
}

void Delivery::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

bool Delivery::Idle() const {
  return state_events_.empty() && other_events_.empty() && !behind_ && !busy_ && acks_.empty();
}

bool Delivery::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return Idle(); });
}

DeliveryCounters Delivery::Counters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counters_;
}

void Delivery::FlushAcks(std::unique_lock<std::mutex>& lock) {
  if (acks_.empty()) return;
  std::vector<std::int64_t> ids = acks_;
  lock.unlock();
  bool done = true;
  try {
    store_.Acknowledge(key_, ids);
  } catch (const StoreError& error) {
    done = false;
    std::fprintf(stderr, "venkoip-board: store: removing delivered events: %s\n", error.what());
  }
  lock.lock();
  if (done) acks_.erase(acks_.begin(), acks_.begin() + static_cast<std::ptrdiff_t>(ids.size()));
}

// Refills the window from the outbox: state events first, each kind in commit order. What
// memory held of the other events is read again with them. False when the store failed.
bool Delivery::Reload(std::unique_lock<std::mutex>& lock) {
  FlushAcks(lock);
  if (!acks_.empty()) return false;
  reading_ = true;
  missed_ = false;
  state_missed_ = false;
  lock.unlock();
  std::vector<Event> events;
  bool read = true;
  try {
    events = store_.Pending(key_, options_.window);
  } catch (const StoreError& error) {
    read = false;
    const auto now = std::chrono::steady_clock::now();
    if (complained_ && now - *complained_ < std::chrono::seconds(10)) {
      ++untold_;
    } else {
      std::fprintf(stderr, "venkoip-board: store: reading the outbox of %s: %s", counters_.hook.c_str(),
                   error.what());
      if (untold_ > 0) std::fprintf(stderr, " (and %llu more failures since the last one told)",
                                    static_cast<unsigned long long>(untold_));
      std::fputc('\n', stderr);
      complained_ = now;
      untold_ = 0;
    }
  }
  lock.lock();
  reading_ = false;
  if (!read) return false;
  renew_at_ = std::chrono::steady_clock::now() + options_.renew;
  poll_at_ = std::chrono::steady_clock::now() + options_.poll;
  // Events posted while the outbox was read may or may not be among those read: they were
  // not taken into memory, and the next reload reads them.
  behind_ = missed_ || events.size() >= options_.window;
  state_events_.clear();
  other_events_.clear();
  for (Event& event : events) {
    (IsStateEvent(event.kind) ? state_events_ : other_events_).push_back(std::move(event));
  }
  return true;
}

bool Delivery::Pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds span) {
  lock.unlock();
  const bool going_on = stop_.SleepFor(span);
  lock.lock();
  return going_on;
}

void Delivery::Run() {
  std::chrono::milliseconds retry = options_.first_retry;
  std::unique_lock<std::mutex> lock(mutex_);
  // The window was just read and the outbox still holds more: what was read goes first.
  // Reading again at once would read the same window for ever and deliver nothing.
  bool just_read = false;
  auto polling = [this] {
    return options_.poll.count() > 0 && state_events_.empty() && other_events_.empty();
  };
  for (;;) {
    cv_.wait_until(lock, polling() ? std::min(renew_at_, poll_at_) : renew_at_, [this] {
      return stopping_ || !state_events_.empty() || !other_events_.empty() || behind_ ||
             !acks_.empty();
    });
    if (stopping_) break;
    // The outbox is read again once the window is delivered, or sooner when a state event
    // waits there alone, at least every `renew` (the leases), and every `poll` while idle.
    const auto now = std::chrono::steady_clock::now();
    const bool renew = now >= renew_at_ || (polling() && now >= poll_at_);
    if (!just_read &&
        (renew ||
         (behind_ && state_events_.empty() && (other_events_.empty() || state_missed_)))) {
      just_read = Reload(lock);
      if (!just_read && !Pause(lock, kStoreRetry)) break;  // the store failed
      cv_.notify_all();
      continue;
    }
    just_read = false;
    if (state_events_.empty() && other_events_.empty()) {
      FlushAcks(lock);
      if (!acks_.empty() && !Pause(lock, kStoreRetry)) break;  // the store failed
      cv_.notify_all();
      continue;
    }
    std::deque<Event>& queue = state_events_.empty() ? other_events_ : state_events_;
    const Event event = queue.front();
    busy_ = true;
    // The hook runs without the lock, so Post never waits for it.
    lock.unlock();
    const bool delivered = sink_->Deliver(event, stop_);
    lock.lock();
    busy_ = false;
    if (delivered) {
      retry = options_.first_retry;
      // The window may have been read again meanwhile; the event is removed wherever it is.
      for (std::deque<Event>* q : {&state_events_, &other_events_}) {
        if (!q->empty() && q->front().id == event.id) q->pop_front();
      }
      ++counters_.delivered;
      if (counters_.pending > 0) --counters_.pending;
      acks_.push_back(event.id);
      if (acks_.size() >= kAckGroup || (state_events_.empty() && other_events_.empty())) {
        FlushAcks(lock);
      }
    } else {
      ++counters_.failed;
      const bool going_on = Pause(lock, retry);
      retry = std::min(retry * 2, options_.max_retry);
      if (!going_on) break;
    }
    cv_.notify_all();
  }
  FlushAcks(lock);
  cv_.notify_all();
}

}  // namespace venkoip::board
