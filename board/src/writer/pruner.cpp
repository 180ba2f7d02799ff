/*
 * One background thread alternates between Store::Prune and Pause(), which is both the sleep and
 * the stop check; mutex_ guards stopping_ and deleted_ and is not held while rows go.
 */
#include "writer/pruner.h"

#include <cstdio>

namespace venkoip::board {

namespace {
constexpr auto kEvery = std::chrono::hours(1);
}

Pruner::Pruner(Store& store, Clock& clock, std::int64_t keep_ms)
    : store_(store), clock_(clock), keep_ms_(keep_ms) {}

Pruner::~Pruner() { Stop(); }

void Pruner::Start() { thread_ = std::thread([this] { Run(); }); }

void Pruner::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable before Start() or after an earlier Stop().
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Pruner::Deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

// False once stopping_ is set, even before the wait began: the predicate is tested first.
bool Pruner::Pause(std::chrono::steady_clock::duration span) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, span, [this] { return stopping_; });
}

void Pruner::Run() {
  do {
    auto slice_start = std::chrono::steady_clock::now();
    try {
      const std::size_t deleted = store_.Prune(clock_.NowMs() - keep_ms_, [&] {
        // As long a pause as the slice took: the writer has the store at least half the time.
        const auto took = std::chrono::steady_clock::now() - slice_start;
        const bool going_on = Pause(took);
        // Keeps the pause out of the next measure: two 20 ms slices would otherwise pause 20, then
        // 60 ms.
        slice_start = std::chrono::steady_clock::now();
        return going_on;
      });
      std::lock_guard lock(mutex_);
      deleted_ += deleted;
    } catch (const StoreError& error) {
      // The thread outlives a failure: deleted_ stays as it was, and the next try comes after
      // kEvery.
      std::fprintf(stderr, "venkoip-board: store: pruning: %s\n", error.what());
    }
  } while (Pause(kEvery));
}

}  // namespace venkoip::board
