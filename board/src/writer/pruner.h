#pragma once
// Prunes the report log and old events off the writer's thread: once at start (after the
// writer's first commit) and then every hour, in slices with commits in between, pausing
// after each slice as long as it took, so reports and deadlines go on while a large backlog
// goes.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "schedule/clock.h"
#include "store/store.h"

namespace venkoip::board {

class Pruner {
 public:
  // Keeps the last `keep_ms` of the log.
  Pruner(Store& store, Clock& clock, std::int64_t keep_ms);
  ~Pruner();  // Stop()
  void Start();
  // Ends the thread after the slice under way. Idempotent.
  void Stop();
  // Rows deleted so far (for the tests and the log).
  std::uint64_t Deleted() const;

 private:
  void Run();
  bool Pause(std::chrono::steady_clock::duration span);

  Store& store_;
  Clock& clock_;
  const std::int64_t keep_ms_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t deleted_ = 0;
  std::thread thread_;
};

}  // namespace venkoip::board
