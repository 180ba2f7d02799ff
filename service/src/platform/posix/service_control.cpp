// systemd as the Linux reporter's service control manager (see linux_service.h).

#include "platform/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux_service.h"

namespace venkoip {

namespace {

constexpr std::uint32_t kStopped = 1;
constexpr std::uint32_t kStopPending = 3;
constexpr std::uint32_t kRunning = 4;
constexpr std::uint32_t kStop = 1;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

class SystemdControl final : public ServiceControl {
 public:
  std::uint32_t StartDispatcher(const std::string& name, ServiceMainFunction service_main) override {
    // The signal thread lives as long as the process: it may still be waiting out the stop
    // bound when main returns, and the process's end ends it.
    std::thread([this] { WaitForSignals(); }).detach();
    service_main({name});
    return 0;
  }

  ServiceStatusHandle RegisterHandler(const std::string&, ControlCallback handler,
                                      std::uint32_t*) override {
    // A stop signal that comes before the service thread takes requests is not carried
    // out, but the stop bound still ends the process.
    handler_.store(handler);
    return 1;
  }

  std::uint32_t SetStatus(ServiceStatusHandle, const ServiceStatus& status) override {
    switch (status.current_state) {
      case kRunning:
        if (!running_.exchange(true)) NotifyServiceManager("READY=1");
        break;
      case kStopPending:
        NotifyServiceManager("STOPPING=1");
        break;
      case kStopped:
        start_failed_ = !running_.load();
        break;
      default:
        break;
    }
    return 0;
  }

  bool SameName(const std::string& a, const std::string& b) override {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
  }

  bool StartFailed() const { return start_failed_.load(); }

 private:
  void WaitForSignals() {
    const sigset_t set = StopSignals();
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (ControlCallback handler = handler_.load()) handler(kStop);
      // Once the first stop signal has come, the process ends by itself within the bound,
      // whatever the report cycle is doing; the orderly way out usually comes first.
      if (!bound_armed_.exchange(true)) {
        std::thread([] {
          timespec bound{0, kStopBoundMs * 1000000L};
          while (::nanosleep(&bound, &bound) != 0) {
          }
          NotifyServiceManager("STOPPING=1");
          std::_Exit(0);
        }).detach();
      }
    }
  }

  std::atomic<ControlCallback> handler_{nullptr};
  std::atomic<bool> running_{false};
  std::atomic<bool> start_failed_{false};
  std::atomic<bool> bound_armed_{false};
};

SystemdControl& Control() {
  static SystemdControl control;
  return control;
}

}  // namespace

ServiceControl& SystemServiceControl() { return Control(); }

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool ServiceStartFailed() { return Control().StartFailed(); }

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // A name that begins with '@' is in the abstract namespace, where it begins with a zero.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace venkoip
