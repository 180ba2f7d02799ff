#pragma once
// The main loop as the service host drives it: the loop that delivers Timer1's ticks. Both
// program entries (ip.exe and venkoip-report) hand it to ServiceHost::RunAsService.

#include <functional>
#include <string>

#include "report_timer.h"
#include "service_host.h"

namespace venkoip {

class TimerLoop : public MessageLoop {
 public:
  TimerLoop(MainLoop& loop, ReportTimer& timer) : loop_(loop), timer_(timer) {}
  void Run(const std::function<void(const std::string&)>& on_failure) override { loop_.Run(timer_, on_failure); }
  void Quit() override { loop_.Quit(); }

 private:
  MainLoop& loop_;
  ReportTimer& timer_;
};

}  // namespace venkoip
