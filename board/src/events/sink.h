#pragma once
// One way of delivering events (a command, a webhook), run by a Delivery on its own thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "sites/site.h"

namespace venkoip::board {

// Lets a Delivery cut a sink's back-off short when it stops.
class StopFlag {
 public:
  void Stop();
  bool Stopped() const;
  // Sleeps for `span` unless stopped first; false when stopped.
  bool SleepFor(std::chrono::milliseconds span);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // "command" or "webhook": the label of its counters.
  virtual std::string_view Name() const = 0;
  // Delivers one event; true when it was accepted. Called on the delivery thread only, one
  // event at a time; must return in bounded time and must not throw.
  virtual bool Deliver(const Event& event, StopFlag& stop) = 0;
};

}  // namespace venkoip::board
