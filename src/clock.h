#pragma once
// Monotonic time in milliseconds, injectable so that schedules are tested without sleeping.

#include <cstdint>

namespace venkoip {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() = 0;
};

}  // namespace venkoip
