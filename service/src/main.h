#pragma once
// The service module: the report timer Timer1, the HTTP client IdHTTP1, the two values each
// report cycle writes, the report cycle SendReport, and the handlers through which the
// service host starts, stops, pauses and continues the service.

#include <cstdint>
#include <string>

#include "clock.h"
#include "platform/registry.h"
#include "report_client.h"
#include "report_timer.h"
#include "service.h"

namespace venkoip {

class TVenkoIP : public TService {
 public:
  // The timer starts off, with the placeholder period 1 that never ticks, and calls
  // Timer1Timer on every tick; the client starts unconnected.
  TVenkoIP(Registry& registry, ReportClient& http, Clock& clock);

  ReportTimer Timer1;
  ReportClient& IdHTTP1;
  std::string FSiteID;
  std::int32_t FInterval = 0;
  // What the latest cycle's exchange came to: whether a report was sent (the interval was
  // positive), and the message of its failure, empty when the server answered 2xx. The
  // service drops it; `venkoip-report --once` prints it.
  bool FSent = false;
  std::string FFailure;

  // One report cycle: reads the settings, re-arms Timer1 and, when the interval is positive,
  // sends one report. Raises the settings' ERegistryException and EConvertError (the
  // settings are closed first); never raises a failure of the exchange, which is dropped.
  // The caller holds Timer1.Cycles(): the loop does for a tick, ServiceStart for the start
  // cycle.
  void SendReport();

  // The tick handler: one tick cycle. What it raises goes to the loop's failure handler.
  void Timer1Timer();

  // Sets Started, turns Timer1 on and runs the start cycle, whose failure leaves the handler.
  void ServiceStart(bool& Started) override;
  // Each sets its flag and only turns Timer1 off (stop, pause) or on (continue); none of
  // them waits for a running cycle, and continue runs no cycle.
  void ServiceStop(bool& Stopped) override;
  void ServicePause(bool& Paused) override;
  void ServiceContinue(bool& Continued) override;

 private:
  Registry& registry_;
};

}  // namespace venkoip
