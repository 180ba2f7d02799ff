/*
 * Joins the raw monotonic clock's seconds and nanoseconds into one 64-bit nanosecond count.
 */
#include "platform/monotonic.h"

#include <time.h>

namespace venkoip::net {

std::int64_t MonotonicNanos() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace venkoip::net
