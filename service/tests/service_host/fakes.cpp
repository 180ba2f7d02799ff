/*
 * Plays the surroundings of the service host in-process: the control manager, event log, module
 * and main loop write to one shared Trace, which lets events from different threads be compared as
 * one ordered list. StartDispatcher runs service-main on its own thread, RegisterHandler keeps the
 * callback given there, and Control later calls it to deliver a request. SetStatus numbers and
 * records a report before it fails or throws as configured. The settings a test makes on the fakes
 * are mostly read without a lock, so they belong before the run starts.
 */
#include "fakes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "errors.h"
#include "service_status.h"

namespace venkoip::test {

// Without the variable, or with text that atof reads as 0 or less, the scale stays 1. With a scale
// of 2.5, 10 seconds become 10 * 1000 * 2.5 = 25000 ms.
std::chrono::milliseconds Deadline(int seconds) {
  double scale = 1;
  if (const char* text = std::getenv("VENKOIP_TEST_TIME_SCALE")) {
    const double parsed = std::atof(text);
    if (parsed > 0) scale = parsed;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 * scale));
}

void Trace::Add(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Notifies after the lock is released, so that a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::vector<std::string> Trace::Lines() {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can go through while other threads keep adding.
  return lines_;
}

bool Trace::WaitFor(const std::string& line) { return WaitFor(line, Deadline()); }

bool Trace::WaitFor(const std::string& line, std::chrono::milliseconds limit) {
  // A line added before the call counts too, so waiting for text that occurs repeatedly is
  // satisfied by its first occurrence.
  return WaitUntil(
      [&](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

bool Trace::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held and must not call back into this Trace, since
  // std::mutex is not recursive.
  return changed_.wait_for(lock, limit, [&] { return pred(lines_); });
}

std::string StatusLine(const ServiceStatus& status) {
  // Indexed by the state's number, so state 4 with checkpoint 0 and controls 7 gives "status
  // RUNNING cp0 acc7"; 0 and anything from 8 up give "?".
  static const char* const kNames[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                       "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  const char* name = status.current_state < 8 ? kNames[status.current_state] : "?";
  return std::string("status ") + name + " cp" + std::to_string(status.checkpoint) + " acc" +
         std::to_string(status.controls_accepted);
}

void Gate::Arrive() {
  std::unique_lock lock(mutex_);
  arrived_ = true;
  changed_.notify_all();
  // Neither flag is ever reset: a gate opened before the handler arrives lets it straight through.
  changed_.wait(lock, [this] { return open_; });
}

bool Gate::WaitArrived() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, Deadline(), [this] { return arrived_; });
}

void Gate::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

std::uint32_t FakeServiceControl::StartDispatcher(const std::string& name, ServiceMainFunction service_main) {
  dispatcher_name = name;
  // Fails before any thread exists, so service-main never runs and nothing is registered or
  // reported.
  if (dispatcher_error != 0) return dispatcher_error;
  // The manager runs service-main on a thread of its own.
  std::thread manager([this, service_main] { service_main(start_args); });
  if (return_at_stopped_report) {
    std::unique_lock lock(mutex_);
    // Looks through the recorded reports, so a stopped report made before this wait begins is not
    // missed. The wait has no deadline.
    stopped_reported_.wait(lock, [this] {
      return std::any_of(reports_.begin(), reports_.end(),
                         [](const ServiceStatus& s) { return s.current_state == kServiceStopped; });
    });
    // Kept for the destructor to join, because destroying a std::thread that is still joinable
    // terminates the program.
    manager_ = std::move(manager);
  } else {
    manager.join();
  }
  trace_.Add("dispatcher returns");
  return 0;
}

FakeServiceControl::~FakeServiceControl() {
  if (manager_.joinable()) manager_.join();
}

ServiceStatusHandle FakeServiceControl::RegisterHandler(const std::string& name, ControlCallback handler,
                                                        std::uint32_t* error) {
  trace_.Add("register " + name);
  registered_name = name;
  // On failure the handler is not kept, so a later Control does nothing.
  if (register_error != 0) {
    *error = register_error;
    return 0;
  }
  registered_handler = handler;
  *error = 0;
  return 0x5151;
}

std::uint32_t FakeServiceControl::SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  int number;
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(status);
    // Numbered under the lock, counting from 1; status_errors and status_throws_at refer to this
    // number.
    number = static_cast<int>(reports_.size());
  }
  trace_.Add(StatusLine(status) + (handle == 0x5151 ? "" : " (wrong handle)"));
  if (status.current_state == kServiceStopped) {
    stopped_reported_.notify_all();
    // Runs without the mutex, which StartDispatcher needs to see the stopped report while this
    // callback is still waiting.
    if (after_stopped_report) after_stopped_report();
  }
  // Thrown only after the report has been recorded and traced, so a failing report still shows up
  // in the trace.
  if (status_throws_at == number) throw std::runtime_error("status bookkeeping failed");
  const auto error = status_errors.find(number);
  return error == status_errors.end() ? 0 : error->second;
}

bool FakeServiceControl::SameName(const std::string& a, const std::string& b) {
  // Comparing lengths first keeps "VenkoIP2" from matching "VenkoIP" and keeps b[i] within bounds.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void FakeServiceControl::Control(std::uint32_t code) {
  if (registered_handler != nullptr) registered_handler(code);
}

std::vector<ServiceStatus> FakeServiceControl::Reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

EventSourceHandle FakeEventLog::OpenSource(const std::string& source) {
  std::lock_guard lock(mutex_);
  // Handles count up and are not reused, so an entry written through a closed one is traced as
  // "(not open)".
  const auto handle = next_++;
  open_[handle] = source;
  ++opens;
  trace_.Add("open " + source);
  return handle;
}

bool FakeEventLog::Report(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
                          std::uint32_t event_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Asks count first, because operator[] alone would add an empty source for an unknown handle.
  const auto name = open_.count(source) ? open_[source] : std::string("(not open)");
  entries_.push_back({name, type, category, event_id, text});
  trace_.Add("entry " + name + ": " + text);
  return true;
}

void FakeEventLog::CloseSource(EventSourceHandle source) {
  std::lock_guard lock(mutex_);
  const auto name = open_.count(source) ? open_[source] : std::string("(not open)");
  open_.erase(source);
  ++closes;
  trace_.Add("close " + name);
}

std::vector<FakeEventLog::Entry> FakeEventLog::Entries() {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string FakeProcessTexts::ErrorText(std::uint32_t error) {
  switch (error) {
    case 6:
      return "The handle is invalid";
    case 1063:
      return "The service process could not connect to the service controller";
    case 1083:
      return "The executable program that this service is configured to run in does not implement the service";
    default:
      return "text of " + std::to_string(error);
  }
}

void FakeService::Handle(const char* name, bool& flag, std::optional<bool> timer) {
  Behaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    handler_threads.push_back(std::this_thread::get_id());
    auto& queue = behaviours[name];
    // Each call uses up one queued behaviour; once the queue is empty the handler succeeds, so a
    // single kRefuse affects only the first call.
    if (!queue.empty()) {
      behaviour = queue.front();
      queue.pop_front();
    }
  }
  trace_.Add(name);
  // The lock has been released by now, so a handler held here does not block the mutex.
  if (behaviour.gate != nullptr) behaviour.gate->Arrive();
  // Set before the switch, so a raising handler leaves with its flag already true and only the
  // exception tells of the failure.
  flag = true;
  switch (behaviour.act) {
    case Act::kOk:
      break;
    case Act::kRefuse:
      flag = false;
      return;
    case Act::kRaise:
      throw EOutOfResources(behaviour.message);
    case Act::kRaiseForeign:
      // An int is not a std::exception and carries no message to report.
      throw 42;
  }
  // Reached only by kOk: a refused or raising handler leaves the timer as it was.
  if (timer) timer_enabled = *timer;
}

void FakeService::ServiceStart(bool& Started) { Handle("ServiceStart", Started, true); }
void FakeService::ServiceStop(bool& Stopped) { Handle("ServiceStop", Stopped, false); }
void FakeService::ServicePause(bool& Paused) { Handle("ServicePause", Paused, false); }
void FakeService::ServiceContinue(bool& Continued) { Handle("ServiceContinue", Continued, true); }

void FakeLoop::Run(const std::function<void(const std::string&)>& on_failure) {
  loop_thread = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !failures_.empty(); });
    // Checked before quitting, so failures injected ahead of Quit are still handed over.
    if (!failures_.empty()) {
      const auto message = failures_.front();
      failures_.pop_front();
      // Released during the callback, so that InjectFailure and Quit do not block while it runs.
      lock.unlock();
      on_failure(message);
      lock.lock();
      continue;
    }
    break;
  }
  trace_.Add("loop ends");
}

void FakeLoop::Quit() {
  std::lock_guard lock(mutex_);
  // Stays set, so a Quit that comes before Run still ends it.
  quit_ = true;
  changed_.notify_all();
}

void FakeLoop::InjectFailure(std::string message) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(message));
  changed_.notify_all();
}

}  // namespace venkoip::test
