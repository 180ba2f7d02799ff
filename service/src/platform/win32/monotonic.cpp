/*
 * Reads the performance counter as nanoseconds.
 */
#include "platform/monotonic.h"

#include <windows.h>

namespace venkoip::net {

std::int64_t MonotonicNanos() noexcept {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::int64_t ticks = now.QuadPart;
  // Splitting off whole seconds keeps the product within 64 bits: at 10000000 ticks a second,
  // 25000000 ticks give 2000000000 + 500000000.
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

}  // namespace venkoip::net
