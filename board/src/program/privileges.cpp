#include "program/privileges.h"

#include <dirent.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace venkoip::board {

namespace {

// capget and capset through syscall(): glibc declares neither, and libcap would be a library
// for two calls.
bool Holds(pid_t thread, int* error) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, thread};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) {
    *error = errno;
    return false;
  }
  bool held = false;
  for (const auto& set : sets) held = held || set.effective || set.permitted || set.inheritable;
  return held;
}

// Empties the calling thread's sets; 0, or the error number of the step that failed (the
// step in *step). Only system calls, so that a signal handler may run it.
int DropInThisThread(bool root, const char** step) {
  // Root regains every capability of its bounding set at execve unless these bits say
  // otherwise; setting them needs CAP_SETPCAP, which only a root board holds (the packaged
  // unit's bounding set is CAP_NET_BIND_SERVICE alone, and its user is not root).
  if (root) {
    constexpr unsigned long kNoRoot = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED |
                                      SECBIT_NO_CAP_AMBIENT_RAISE |
                                      SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (prctl(PR_SET_SECUREBITS, kNoRoot, 0, 0, 0) != 0) {
      *step = "setting the secure bits";
      return errno;
    }
  }
  // EINVAL: a kernel before 4.3 has no ambient set, so nothing there to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    *step = "clearing the ambient set";
    return errno;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) {
    *step = "capset";
    return errno;
  }
  return 0;
}

// The threads already running when the capabilities go (SQLite's checkpoint thread is
// started before the listeners are bound) drop their own, asked by a signal: capset changes
// only the calling thread, as glibc's setuid has to do for every thread the same way.
std::atomic<int> g_dropped{0};
std::atomic<int> g_failed{0};
bool g_root = false;

void DropOnSignal(int) {
  const int saved = errno;
  const char* step = nullptr;
  if (DropInThisThread(g_root, &step) != 0) g_failed.fetch_add(1);
  g_dropped.fetch_add(1);
  errno = saved;
}

[[noreturn]] void Fail(const std::string& step, int error);

// The other threads of the process. Without /proc they cannot be known, and a thread that
// keeps a capability unseen is a failure.
std::vector<pid_t> OtherThreads() {
  std::vector<pid_t> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) Fail("listing the threads in /proc/self/task", errno);
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  while (dirent* entry = readdir(tasks)) {
    const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
    if (thread > 0 && thread != self) threads.push_back(thread);
  }
  closedir(tasks);
  return threads;
}

// error 0: the step says it all.
[[noreturn]] void Fail(const std::string& step, int error) {
  throw CapabilityDropError("cannot give up capabilities: " + step +
                            (error != 0 ? std::string(": ") + std::strerror(error) : ""));
}

}  // namespace

void DropCapabilities() {
  int error = 0;
  const std::vector<pid_t> others = OtherThreads();
  bool held = Holds(0, &error);
  if (error != 0) Fail("capget", error);
  for (pid_t thread : others) held = held || Holds(thread, &error);
  // A process that holds nothing (the ambient set is a subset of the permitted one) has
  // nothing to give up.
  if (!held) return;

  g_root = getuid() == 0 || geteuid() == 0;
  const char* step = nullptr;
  if (const int failed = DropInThisThread(g_root, &step)) Fail(step, failed);
  if (others.empty()) return;

  const int signal_number = SIGRTMIN + 1;
  struct sigaction action {};
  action.sa_handler = DropOnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) != 0) Fail("sigaction", errno);
  int asked = 0;
  for (pid_t thread : others) {
    // ESRCH: the thread ended since the list was read.
    if (syscall(SYS_tgkill, getpid(), thread, signal_number) == 0) ++asked;
  }
  // A thread runs its handler as soon as it is scheduled; a thread that has not within the
  // bound is reported below, by what it still holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_dropped.load() < asked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The handler stays: a signal still pending when the bound passed must not end the
  // process, and running it again changes nothing.
  if (g_failed.load() != 0) Fail("another thread could not drop its own", 0);
  for (pid_t thread : others) {
    error = 0;
    if (Holds(thread, &error)) Fail("thread " + std::to_string(thread) + " still holds some", 0);
  }
}

}  // namespace venkoip::board
