// The program entry of ip.exe. It creates the service module on the main thread, so that the
// report timer's ticks run there, carries out "INSTALL" or "UNINSTALL" when one is given, and
// otherwise runs the program as the service until the service control manager has stopped
// it. A failure that leaves these steps is shown in the fatal message box.

#include <exception>
#include <string>
#include <vector>

#include "clock.h"
#include "fatal_box.h"
#include "main.h"
#include "platform/event_log.h"
#include "platform/install_platform.h"
#include "platform/process_texts.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "report_request.h"
#include "report_timer.h"
#include "service_host.h"
#include "service_install.h"
#include "timer_loop.h"

int main(int argc, char** argv) {
  using namespace venkoip;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    SteadyClock clock;
    HttpClient http;
    TVenkoIP module(SystemRegistry(), http, clock);
    if (!RunInstallSwitches(args, SystemInstallPlatform())) {
      // Declared after the module, so that it is gone, with its event-log sources closed,
      // before the module is destroyed.
      ServiceHost host(module, SystemServiceControl(), SystemEventLog(), SystemProcessTexts());
      MainLoop loop(clock);
      TimerLoop main_loop(loop, module.Timer1);
      host.RunAsService(main_loop);
    }
  } catch (...) {
    ShowFatalException(std::current_exception(), SystemInstallPlatform());
  }
  return 0;
}
