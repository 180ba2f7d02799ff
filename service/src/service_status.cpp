#include "service_status.h"

namespace venkoip {

namespace {

bool IsPending(std::uint32_t state) {
  return state == kServiceStartPending || state == kServiceStopPending ||
         state == kServiceContinuePending || state == kServicePausePending;
}

}  // namespace

ServiceStatus StatusSequence::Next(std::uint32_t state) {
  checkpoint_ = IsPending(state) && state == state_ ? checkpoint_ + 1 : 0;
  state_ = state;
  ServiceStatus status;
  status.service_type = kServiceType;
  status.current_state = state;
  // While the start is pending the manager may deliver no control at all: the request queue
  // may not exist yet, and the start cycle must end before anything else is carried out.
  status.controls_accepted = state == kServiceStartPending ? 0 : kControlsAccepted;
  status.win32_exit_code = 0;
  status.service_exit_code = 0;
  status.checkpoint = checkpoint_;
  status.wait_hint = kWaitHintMs;
  return status;
}

}  // namespace venkoip
