#include "service_host.h"

#include <atomic>
#include <exception>
#include <thread>

#include "errors.h"

namespace venkoip {

namespace {

std::atomic<ServiceHost*> the_host{nullptr};

std::string Failed(const char* word, const std::string& message) {
  return std::string("Service failed on ") + word + ": " + message;
}

// One row of the request loop's table. pending 0: nothing is reported before the handler;
// after 0: nothing is reported after it; handler null: no handler runs.
struct RequestRule {
  std::uint32_t code;
  const char* word;
  std::uint32_t pending;
  void (TService::*handler)(bool&);
  std::uint32_t after;
  bool ends_loop;
};

constexpr std::uint32_t kSameState = 0xFFFFFFFF;

// Shutdown runs no handler: the module has none for it, and ServiceStop is deliberately not
// run, so the timer stays enabled until the program ends.
constexpr RequestRule kRequestRules[] = {
    {kControlStop, "stop", kServiceStopPending, &TService::ServiceStop, 0, true},
    {kControlPause, "pause", kServicePausePending, &TService::ServicePause, kServicePaused, false},
    {kControlContinue, "continue", kServiceContinuePending, &TService::ServiceContinue, kServiceRunning, false},
    {kControlInterrogate, "interrogate", 0, nullptr, kSameState, false},
    {kControlShutdown, "shutdown", kServiceStopPending, nullptr, 0, true},
};

}  // namespace

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string();
  }
}

std::string FileNameOf(const std::string& path) {
  const auto cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void RequestQueue::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void RequestQueue::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void RequestQueue::Push(std::uint32_t code) {
  // Notifying under the lock keeps the queue from being woken after its owner has gone.
  std::lock_guard lock(mutex_);
  if (!open_) return;
  codes_.push_back(code);
  wake_.notify_one();
}

std::uint32_t RequestQueue::WaitNext() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !codes_.empty(); });
  const auto code = codes_.front();
  codes_.pop_front();
  return code;
}

std::optional<std::uint32_t> RequestQueue::TryNext() {
  std::lock_guard lock(mutex_);
  if (codes_.empty()) return std::nullopt;
  const auto code = codes_.front();
  codes_.pop_front();
  return code;
}

ServiceHost::ServiceHost(TService& service, ServiceControl& control, EventLog& log, ProcessTexts& texts)
    : service_(service),
      control_(control),
      texts_(texts),
      service_source_(log, kHostedServiceName),
      application_source_(log, FileNameOf(texts.ModuleFileName())) {
  the_host.store(this);
}

ServiceHost::~ServiceHost() {
  ServiceHost* self = this;
  the_host.compare_exchange_strong(self, nullptr);
}

ControlCallback ServiceHost::GetControlCallback() { return &ForwardControl; }

void ForwardControl(std::uint32_t code) noexcept {
  try {
    if (ServiceHost* host = the_host.load()) host->requests_.Push(code);
  } catch (...) {
    // Out of memory while queueing: the request is lost, as one that arrives too late is.
  }
}

void ServiceHost::HandleMainLoopFailure(const std::string& message) noexcept {
  application_source_.Write(message);
}

void ServiceHost::RunAsService(MessageLoop& loop) {
  std::uint32_t outcome = 0;
  std::exception_ptr escaped;
  std::thread dispatcher([&]() noexcept {
    try {
      outcome = control_.StartDispatcher(kHostedServiceName, &ServiceHost::ServiceMainEntry);
    } catch (...) {
      escaped = std::current_exception();
    }
    loop.Quit();
  });
  loop.Run([this](const std::string& message) { HandleMainLoopFailure(message); });
  dispatcher.join();
  {
    std::unique_lock lock(service_main_mutex_);
    service_main_ended_.wait(lock, [this] { return service_mains_running_ == 0; });
  }
  if (escaped) std::rethrow_exception(escaped);
  if (outcome != 0) application_source_.Write(texts_.ErrorText(outcome));
}

void ServiceHost::ServiceMainEntry(const std::vector<std::string>& args) noexcept {
  ServiceHost* host = the_host.load();
  if (host == nullptr) return;
  {
    std::lock_guard lock(host->service_main_mutex_);
    ++host->service_mains_running_;
  }
  try {
    host->ServiceMain(args);
  } catch (...) {
    // Only the bookkeeping around the reports can get here (out of memory); the manager
    // learns of it by the missing stopped report, which is all that is left to do.
  }
  std::lock_guard lock(host->service_main_mutex_);
  --host->service_mains_running_;
  host->service_main_ended_.notify_all();
}

void ServiceHost::ServiceMain(const std::vector<std::string>& args) {
  if (args.empty() || !control_.SameName(args[0], kHostedServiceName)) return;
  start_arguments_.assign(args.begin() + 1, args.end());

  std::uint32_t error = 0;
  status_handle_ = control_.RegisterHandler(kHostedServiceName, GetControlCallback(), &error);
  if (status_handle_ == 0) {
    service_source_.Write(texts_.ErrorText(error));
    return;
  }
  Report(kServiceStartPending);

  std::optional<std::string> failure;
  try {
    std::thread service_thread([&]() noexcept { failure = ServiceThread(); });
    service_thread.join();
  } catch (...) {
    failure = CurrentExceptionMessage();
  }
  if (failure) service_source_.Write(Failed("execute", *failure));
  Report(kServiceStopped);
}

std::optional<std::string> ServiceHost::ServiceThread() noexcept {
  try {
    requests_.Open();
    Report(kServiceStartPending);

    bool started = true;
    try {
      service_.ServiceStart(started);
    } catch (...) {
      service_source_.Write(Failed("start", CurrentExceptionMessage()));
      started = false;
    }
    if (!started) {
      // Running is never reported; service-main reports stopped.
      requests_.Close();
      return std::nullopt;
    }
    Report(kServiceRunning);
    // Waiting here is also the suspension while paused: the thread sleeps until the control
    // handler queues the next request.
    while (!CarryOut(requests_.WaitNext())) {
    }
    // What is already queued is still carried out, without waiting for more.
    requests_.Close();
    while (auto code = requests_.TryNext()) CarryOut(*code);
    return std::nullopt;
  } catch (...) {
    requests_.Close();
    return CurrentExceptionMessage();
  }
}

bool ServiceHost::CarryOut(std::uint32_t code) {
  const RequestRule* rule = nullptr;
  for (const auto& r : kRequestRules) {
    if (r.code == code) rule = &r;
  }
  // User-defined codes (and any other) change nothing and report nothing.
  if (rule == nullptr) return false;

  std::uint32_t before;
  {
    std::lock_guard lock(status_mutex_);
    before = status_.CurrentState();
  }
  try {
    if (rule->pending != 0) Report(rule->pending);
    bool done = true;
    if (rule->handler != nullptr) (service_.*(rule->handler))(done);
    if (!done) {
      Report(before);
      return false;
    }
    if (rule->after == kSameState) {
      Report(before);
    } else if (rule->after != 0) {
      Report(rule->after);
    }
    return rule->ends_loop;
  } catch (...) {
    const std::string message = CurrentExceptionMessage();
    if (code != kControlShutdown) Report(before);
    service_source_.Write(Failed(rule->word, message));
    return code == kControlShutdown;
  }
}

void ServiceHost::Report(std::uint32_t state) {
  std::uint32_t error;
  {
    std::lock_guard lock(status_mutex_);
    error = control_.SetStatus(status_handle_, status_.Next(state));
  }
  if (error != 0) service_source_.Write(texts_.ErrorText(error));
}

}  // namespace venkoip
