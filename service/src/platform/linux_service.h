#pragma once
// The Linux reporter under systemd. SystemServiceControl() (service_control.h) is systemd
// there, so that the service host runs the report cycle exactly as under Windows' service
// control manager:
// - the dispatcher runs service-main at once; the host's status reports become systemd's
//   notifications through $NOTIFY_SOCKET (running: READY=1, stop pending: STOPPING=1);
// - SIGTERM and SIGINT are the stop control. A stop that the process cannot carry out within
//   kStopBoundMs, because a report exchange is in progress (only its own bounds end it, up
//   to minutes later), ends the process at that bound with status 0: the reporter keeps no
//   state that could be lost.

#include <string_view>

namespace venkoip {

inline constexpr int kStopBoundMs = 500;

// Blocks the stop signals in the calling thread and so in every thread it creates later,
// which leaves them to the service manager's signal thread. Call it first thing in main.
void BlockStopSignals();

// Whether the service reported stopped without having reported running: its start failed.
bool ServiceStartFailed();

// Sends one notification ("READY=1", ...) to the service manager when it listens
// ($NOTIFY_SOCKET); does nothing otherwise. Returns whether it was sent.
bool NotifyServiceManager(std::string_view state);

}  // namespace venkoip
