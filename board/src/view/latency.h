#pragma once
// A histogram of durations with fixed buckets, for the store's commit latency. Observe is
// lock-free and safe from any thread; Read returns a consistent-enough copy for /metrics.

#include <array>
#include <atomic>
#include <cstdint>

namespace venkoip::board {

class LatencyHistogram {
 public:
  // Upper bounds in seconds; the last bucket (+Inf) is implicit.
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

  struct Values {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // not cumulative; last: +Inf
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };

  void Observe(double seconds);
  Values Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace venkoip::board
