#include "view/latency.h"

#include <cmath>

namespace venkoip::board {

void LatencyHistogram::Observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // also catches NaN
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds so that it can be an atomic integer.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::llround(seconds * 1e9)),
                    std::memory_order_relaxed);
}

LatencyHistogram::Values LatencyHistogram::Read() const {
  Values values;
  // The count is the sum of the buckets read here, so the exposition is self-consistent
  // even while commits are observed concurrently.
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    values.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    values.count += values.buckets[i];
  }
  values.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return values;
}

}  // namespace venkoip::board
