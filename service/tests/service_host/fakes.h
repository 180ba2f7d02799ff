#pragma once
// Fakes for the service host's tests: a service control manager that calls service-main and
// the control handler in-process, an event log and a module that record what reaches them,
// and a main loop. Everything that happens is written, in order, to one Trace, so that a test
// can assert the order of status reports, handler calls and event-log entries across threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/process_texts.h"
#include "platform/service_control.h"
#include "service.h"
#include "service_host.h"

namespace venkoip::test {

// The deadline for anything a test waits for, scaled by VENKOIP_TEST_TIME_SCALE.
std::chrono::milliseconds Deadline(int seconds = 10);

class Trace {
 public:
  void Add(std::string line);
  std::vector<std::string> Lines();
  // Waits until a line equal to line has been added (or the deadline passes).
  bool WaitFor(const std::string& line);
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit);
  // Waits until pred holds for the lines.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds limit = Deadline());

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// "status RUNNING cp0 acc7" and so on.
std::string StatusLine(const ServiceStatus& status);

// A gate a handler can be held at: the handler announces that it has arrived and waits until
// the test opens the gate.
class Gate {
 public:
  void Arrive();
  bool WaitArrived();
  void Open();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

class FakeServiceControl : public ServiceControl {
 public:
  explicit FakeServiceControl(Trace& trace) : trace_(trace) {}

  // What the fake manager does.
  std::uint32_t dispatcher_error = 0;           // returned at once instead of running the service
  std::vector<std::string> start_args = {"VenkoIP"};
  std::uint32_t register_error = 0;             // RegisterHandler fails with it
  std::map<int, std::uint32_t> status_errors;   // report number (from 1) -> error it fails with
  std::optional<int> status_throws_at;          // report number that throws std::runtime_error
  // As the real manager does, the dispatcher call returns as soon as stopped has been
  // reported, while service-main may still be on its way out (it is joined when the fake
  // goes away). Otherwise the call returns once service-main has ended.
  bool return_at_stopped_report = false;
  // Runs on service-main's thread right after a stopped report has been recorded.
  std::function<void()> after_stopped_report;

  ~FakeServiceControl() override;

  std::uint32_t StartDispatcher(const std::string& name, ServiceMainFunction service_main) override;
  ServiceStatusHandle RegisterHandler(const std::string& name, ControlCallback handler,
                                      std::uint32_t* error) override;
  std::uint32_t SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;
  bool SameName(const std::string& a, const std::string& b) override;

  // Delivers a control to the registered handler, as the manager does, on the calling thread.
  void Control(std::uint32_t code);
  std::vector<ServiceStatus> Reports();
  std::string dispatcher_name;
  std::string registered_name;
  ControlCallback registered_handler = nullptr;

 private:
  Trace& trace_;
  std::mutex mutex_;
  std::condition_variable stopped_reported_;
  std::vector<ServiceStatus> reports_;
  std::thread manager_;
};

class FakeEventLog : public EventLog {
 public:
  struct Entry {
    std::string source;
    std::uint16_t type;
    std::uint16_t category;
    std::uint32_t event_id;
    std::string text;
  };
  explicit FakeEventLog(Trace& trace) : trace_(trace) {}

  EventSourceHandle OpenSource(const std::string& source) override;
  bool Report(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
              std::uint32_t event_id, const std::string& text) override;
  void CloseSource(EventSourceHandle source) override;

  std::vector<Entry> Entries();
  int opens = 0;
  int closes = 0;

 private:
  Trace& trace_;
  std::mutex mutex_;
  std::map<EventSourceHandle, std::string> open_;
  EventSourceHandle next_ = 0x40;
  std::vector<Entry> entries_;
};

class FakeProcessTexts : public ProcessTexts {
 public:
  std::string ErrorText(std::uint32_t error) override;
  std::string ModuleFileName() override { return module_file_name; }
  std::string module_file_name = "C:\\Program Files\\Venko Apps\\ip.exe";
};

// The module: each handler takes its behaviour from a queue (ok when empty), may be held at a
// gate, and keeps the timer's enabled state the way the real module does.
class FakeService : public TService {
 public:
  enum class Act { kOk, kRefuse, kRaise, kRaiseForeign };
  struct Behaviour {
    Behaviour(Act a = Act::kOk, std::string m = "", Gate* g = nullptr) : act(a), message(std::move(m)), gate(g) {}
    Act act;
    std::string message;
    Gate* gate;
  };
  explicit FakeService(Trace& trace) : trace_(trace) {}

  void ServiceStart(bool& Started) override;
  void ServiceStop(bool& Stopped) override;
  void ServicePause(bool& Paused) override;
  void ServiceContinue(bool& Continued) override;

  std::map<std::string, std::deque<Behaviour>> behaviours;
  bool timer_enabled = false;
  std::vector<std::thread::id> handler_threads;

 private:
  void Handle(const char* name, bool& flag, std::optional<bool> timer);
  Trace& trace_;
  std::mutex mutex_;
};

// The main loop: runs until Quit, and hands injected failures to the failure handler on its
// own thread, as a failed tick would.
class FakeLoop : public MessageLoop {
 public:
  explicit FakeLoop(Trace& trace) : trace_(trace) {}
  void Run(const std::function<void(const std::string&)>& on_failure) override;
  void Quit() override;
  void InjectFailure(std::string message);
  std::thread::id loop_thread;

 private:
  Trace& trace_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> failures_;
  bool quit_ = false;
};

}  // namespace venkoip::test
