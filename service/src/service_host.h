#pragma once
// Runs the service module as a Windows service: the dispatcher thread, service-main, the
// service thread with its request loop, the status reports and the event-log entries. All of
// it is portable; the service control manager, the event log and the system's texts come in
// as platform interfaces, and the main thread's loop as a MessageLoop.
//
// Threads: the caller's (main) thread runs RunAsService and with it the message loop and
// every tick; the dispatcher thread connects to the service control manager; the manager
// runs service-main on a thread of its own, which starts the service thread; the service
// thread runs ServiceStart and every other handler. The control handler may be called on
// any thread (Wine uses one of its own): it only queues the request and wakes the service
// thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_source.h"
#include "platform/event_log.h"
#include "platform/service_control.h"
#include "platform/process_texts.h"
#include "service.h"
#include "service_status.h"

namespace venkoip {

inline constexpr const char* kHostedServiceName = "VenkoIP";

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// The main thread's loop as the host drives it.
class MessageLoop {
 public:
  virtual ~MessageLoop() = default;
  // Runs on the calling thread until Quit. What escapes a handler of the loop goes to
  // on_failure with its message, and the loop goes on.
  virtual void Run(const std::function<void(const std::string& message)>& on_failure) = 0;
  // Ends Run; callable from any thread, also before Run has begun (Run then returns at once).
  virtual void Quit() = 0;
};

// The requests that the control handler hands to the service thread, in order of arrival.
// Requests that arrive while the queue is closed (before the service thread has opened it
// or after it has ended) have no one to carry them out and are dropped.
class RequestQueue {
 public:
  void Open();
  void Close();
  // Queues the code and wakes the waiting thread; never blocks for longer than the lock.
  void Push(std::uint32_t code);
  // Waits for the next request.
  std::uint32_t WaitNext();
  // The next request if one is queued.
  std::optional<std::uint32_t> TryNext();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::uint32_t> codes_;
  bool open_ = false;
};

class ServiceHost {
 public:
  // Names the application source after the executable's file name. One host exists per
  // process: the control handler and service-main reach it through a global.
  ServiceHost(TService& service, ServiceControl& control, EventLog& log, ProcessTexts& texts);
  // Closes the event-log sources that were opened.
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Runs the program as the service on the calling (main) thread: starts the dispatcher
  // thread, runs loop until the dispatcher has returned, and writes the dispatcher's error
  // number, if any, under the application source. Raises only when the dispatcher thread
  // cannot be created.
  void RunAsService(MessageLoop& loop);

  // The main loop's failure handler: one application-source entry with the message.
  void HandleMainLoopFailure(const std::string& message) noexcept;

  // The control handler to register for the service: ForwardControl.
  static ControlCallback GetControlCallback();

  const std::string& ApplicationSourceName() const { return application_source_.Name(); }
  // The start arguments that the manager passed (after the service name); unused.
  const std::vector<std::string>& StartArguments() const { return start_arguments_; }

 private:
  friend void ForwardControl(std::uint32_t code) noexcept;
  static void ServiceMainEntry(const std::vector<std::string>& args) noexcept;

  void ServiceMain(const std::vector<std::string>& args);
  // The service thread's body; returns the message of a failure that ended it abnormally.
  std::optional<std::string> ServiceThread() noexcept;
  // Carries out one request; returns true when the request loop ends with it.
  bool CarryOut(std::uint32_t code);
  void Report(std::uint32_t state);

  TService& service_;
  ServiceControl& control_;
  ProcessTexts& texts_;
  EventLogSource service_source_;
  EventLogSource application_source_;
  RequestQueue requests_;
  std::mutex status_mutex_;
  StatusSequence status_;
  ServiceStatusHandle status_handle_ = 0;
  std::vector<std::string> start_arguments_;
  // The dispatcher returns as soon as stopped has been reported, while service-main may
  // still be on its way out of that report; RunAsService waits for it, so that the host
  // outlives every service-main.
  std::mutex service_main_mutex_;
  std::condition_variable service_main_ended_;
  int service_mains_running_ = 0;
};

// The control handler: puts the code on the service thread's request queue, which wakes the
// thread (also out of a pause). It neither waits nor reports a status.
void ForwardControl(std::uint32_t code) noexcept;

// The file name of a path: everything after its last backslash, slash or drive colon.
std::string FileNameOf(const std::string& path);

// The message of whatever the current exception is: the text of a venkoip::Exception or
// std::exception, empty for anything else. Call only inside a catch block.
std::string CurrentExceptionMessage();

}  // namespace venkoip
