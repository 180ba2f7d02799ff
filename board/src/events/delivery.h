#pragma once
// Delivers the events queued for one hook in the store's outbox, on a thread of its own
// beside the reception: at least once, state events first and each kind in commit order.
// The outbox is the truth; memory holds a window of it. Events just committed are posted
// here (never waiting); when the window is full they stay in the store and are read back
// once the window has room, so a slow or dead hook defers events but never drops one. An
// event leaves the outbox only after the hook took it; one the hook refused is tried again
// after a back-off, and a crash between the two delivers it again with the same id.
//
// Boards that share a store share its outbox by leases (see store.h): the events this board
// committed are leased to it, and what it reads back is leased to it as it reads. So that a
// live board keeps what it holds, and takes over the rows of a board that died once their
// leases ended, the thread reads its window again from the outbox at least every `renew`
// (half a lease), also when idle. Reading renews the leases of the rows it gets; an event
// another board took meanwhile is no longer among them and leaves this board's window. The
// events other boards commit for this hook are found by reading the outbox every `poll`
// while nothing else is held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/sink.h"
#include "store/store.h"

namespace venkoip::board {

struct DeliveryCounters {
  std::string sink;          // the sink's Name(): its kind
  std::string hook;          // HookName(key): which of the hooks of that kind
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;  // attempts the hook did not accept (each is tried again)
  std::uint64_t pending = 0; // in the outbox, not yet taken by the hook
};

struct DeliveryOptions {
  std::size_t window = 1024;  // events held in memory
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  std::chrono::milliseconds renew = kOutboxLease / 2;
  // Where boards share the store, other boards commit events for this hook too, and nothing
  // posts them here: with nothing in memory, the outbox is read this often (0: never).
  std::chrono::milliseconds poll{0};
};

class Delivery {
 public:
  // `key` names the hook in the outbox; it must stay the same across restarts.
  Delivery(std::unique_ptr<Sink> sink, std::string key, Store& store,
           DeliveryOptions options = {});
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();  // Stop()

  const std::string& key() const { return key_; }

  // Starts the thread, which first reads what the outbox holds for this hook.
  void Start();

  // Thread-safe, never blocks: events just committed (with their ids), in commit order.
  void Post(const std::vector<Event>& events);

  // Thread-safe. Ends the thread after the attempt under way (its back-off cut short);
  // what is not delivered stays in the outbox. Idempotent.
  void Stop();

  // Thread-safe. Blocks until nothing is left to deliver, or until `timeout` passes; false
  // on timeout. For tests and an orderly end.
  bool WaitIdle(std::chrono::milliseconds timeout);

  DeliveryCounters Counters() const;

 private:
  void Run();
  bool Reload(std::unique_lock<std::mutex>& lock);
  void FlushAcks(std::unique_lock<std::mutex>& lock);
  bool Idle() const;
  // Waits `span` without the lock; false when stopped meanwhile.
  bool Pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds span);

  std::unique_ptr<Sink> sink_;
  const std::string key_;
  Store& store_;
  const DeliveryOptions options_;
  StopFlag stop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> state_events_;
  std::deque<Event> other_events_;
  bool behind_ = true;  // the outbox holds events that are not in memory
  bool reading_ = false;  // the delivery thread is reading the outbox
  bool missed_ = false;   // events were posted while it did
  bool state_missed_ = false;  // a state event is in the outbox and not in memory
  bool busy_ = false;
  // When the window is read again, at the latest (see above).
  std::chrono::steady_clock::time_point renew_at_;
  // When the outbox is read again while nothing is in memory (options_.poll).
  std::chrono::steady_clock::time_point poll_at_;
  bool stopping_ = false;
  std::vector<std::int64_t> acks_;  // delivered, not yet removed from the outbox
  DeliveryCounters counters_;
  // The store's failures while reading the outbox are told at most every 10 s (it is tried
  // again every second while the store is away), with how many went untold.
  std::optional<std::chrono::steady_clock::time_point> complained_;
  std::uint64_t untold_ = 0;
  std::thread thread_;
};

// The outbox names of the hooks: "command <COMMAND>" and "webhook <URL>".
std::string CommandKey(const std::string& command);
std::string WebhookKey(const std::string& url);
// A hook's stable name in /metrics and the log: its kind and the first 8 hex digits of its
// key's SHA-256 ("webhook-1f2e3d4c"), the same on every board and across restarts, and
// never the URL itself, which may carry a secret.
std::string HookName(const std::string& key);

}  // namespace venkoip::board
