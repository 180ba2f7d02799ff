#pragma once
// A monotonic time stamp for recording when network events happen. On Linux it reads
// CLOCK_MONOTONIC_RAW, the clock behind Wine's GetTickCount() and its +timestamp trace
// lines, so events seen by a native test server can be ordered against a service's trace.

#include <cstdint>

namespace venkoip::net {

std::int64_t MonotonicNanos() noexcept;

}  // namespace venkoip::net
