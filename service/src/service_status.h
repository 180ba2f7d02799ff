#pragma once
// The status reports of the service: the fixed fields of the record and the checkpoint rule.

#include <cstdint>

#include "platform/service_control.h"

namespace venkoip {

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// An own process (0x10) that may interact with the desktop (0x100), as registered.
inline constexpr std::uint32_t kServiceType = 0x110;
// Stop (1), pause and continue (2) and shutdown (4).
inline constexpr std::uint32_t kControlsAccepted = 7;
inline constexpr std::uint32_t kWaitHintMs = 5000;

// Builds the record of each report in turn. It remembers the state and checkpoint of the
// previous report (start-pending and 0 before the first one): a pending state that repeats
// the previous state carries the previous checkpoint plus one, every other report carries 0.
// So the two start-pending reports of a start carry 1 and 2.
class StatusSequence {
 public:
  // The record for a report of state; it becomes the previous report.
  ServiceStatus Next(std::uint32_t state);
  // The state of the previous report (start-pending before the first one).
  std::uint32_t CurrentState() const { return state_; }

 private:
  std::uint32_t state_ = kServiceStartPending;
  std::uint32_t checkpoint_ = 0;
};

}  // namespace venkoip
