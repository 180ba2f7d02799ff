#pragma once
// Delivers events to one sink from a bounded queue on a thread of its own, beside the
// reception: posting never waits, so a slow or dead hook never delays a report. A full queue
// drops the event and counts it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "events/sink.h"

namespace venkoip::board {

struct DeliveryCounters {
  std::string sink;          // the sink's Name()
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;  // taken from the queue but not accepted by the hook
  std::uint64_t dropped = 0; // refused by a full queue, or still queued at Stop
};

class Delivery {
 public:
  // Starts the delivery thread.
  Delivery(std::unique_ptr<Sink> sink, std::size_t capacity = 1024);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();  // Stop()

  // Thread-safe, never blocks. False (and counted as dropped) when the queue is full or the
  // delivery has stopped.
  bool Post(const Event& event);

  // Thread-safe. Ends the thread after the event being delivered (its back-off cut short);
  // events still queued are dropped and counted. Idempotent.
  void Stop();

  // Thread-safe. Blocks until the queue is empty and no event is being delivered, or until
  // `timeout` passes; false on timeout. For tests and an orderly end.
  bool WaitIdle(std::chrono::milliseconds timeout);

  DeliveryCounters Counters() const;

 private:
  void Run();

  std::unique_ptr<Sink> sink_;
  const std::size_t capacity_;
  StopFlag stop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  DeliveryCounters counters_;
  std::thread thread_;
};

}  // namespace venkoip::board
