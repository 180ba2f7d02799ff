#include "events/command_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "events/catalogue.h"
#include "events/fields.h"

extern char** environ;

namespace venkoip::board {

namespace {

// Every name this sink may set; inherited entries with these names are left out so that the
// child sees exactly the ones of its event, ours.
bool IsOurs(const char* entry) {
  for (const VariableEntry& variable : VariableCatalogue()) {
    const std::string_view name = variable.name;
    if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for the child to end, at most `limit`; kills it past the limit. True when it exited
// with status 0.
bool AwaitChild(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd lets one poll() wait for the child's end with a time limit: no signal handler,
  // no polling loop. It is made before anything can reap the child, so it names this one.
  // (Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.)
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    int polled;
    do {
      polled = poll(&ready, 1, static_cast<int>(limit.count()));
    } while (polled < 0 && errno == EINTR);
    close(pidfd);
    if (polled == 0) {
      std::fprintf(stderr, "venkoip-board: event command still running after %lld ms; killed\n",
                   static_cast<long long>(limit.count()));
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::vector<std::string> CommandArguments(const std::string& command, const Event& event) {
  const EventFields fields = FieldsOf(event);
  return {command, fields.event, fields.site_key};
}

std::vector<std::string> CommandEnvironment(const Event& event) {
  const EventFields fields = FieldsOf(event);
  std::vector<std::string> entries = {"VENKOIP_EVENT_ID=" + fields.id,
                                      "VENKOIP_EVENT=" + fields.event,
                                      "VENKOIP_TIME=" + fields.time};
  if (event.kind == EventKind::kAddress || event.kind == EventKind::kConflict) {
    entries.push_back("VENKOIP_PREVIOUS_ADDRESS=" + fields.previous_address);
  }
  // The fields a kind does not carry are empty (FieldsOf), and so not set at all.
  for (auto [name, value] : {std::pair{"VENKOIP_SITE_KEY=", &fields.site_key},
                             std::pair{"VENKOIP_ADDRESS=", &fields.address},
                             std::pair{"VENKOIP_STATE=", &fields.state},
                             std::pair{"VENKOIP_INTERVAL=", &fields.interval},
                             std::pair{"VENKOIP_PREVIOUS_INTERVAL=", &fields.previous_interval},
                             std::pair{"VENKOIP_FROM=", &fields.from},
                             std::pair{"VENKOIP_TO=", &fields.to},
                             std::pair{"VENKOIP_COUNT=", &fields.count},
                             std::pair{"VENKOIP_ACTOR=", &fields.actor},
                             std::pair{"VENKOIP_UNTIL=", &fields.until},
                             std::pair{"VENKOIP_REASON=", &fields.reason},
                             std::pair{"VENKOIP_SELECTION=", &fields.selection}}) {
    if (!value->empty()) entries.push_back(name + *value);
  }
  // A NUL would cut an entry short where the child reads it; addresses are the board's own
  // text, but nothing reaches a child's environment unchecked.
  for (std::string& entry : entries) entry = entry.substr(0, entry.find('\0'));
  return entries;
}

CommandSink::CommandSink(std::string command, std::chrono::milliseconds time_limit)
    : command_(std::move(command)), time_limit_(time_limit) {}

bool CommandSink::Deliver(const Event& event, StopFlag&) {
  std::vector<std::string> arguments = CommandArguments(command_, event);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsOurs(*entry)) environment.emplace_back(*entry);
  }
  for (std::string& entry : CommandEnvironment(event)) environment.push_back(std::move(entry));
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The board's sockets and database stay with the board.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The thread that spawns may have signals blocked (the board waits for them on one thread)
  // or ignored; the command starts with none blocked and every disposition at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, command_.c_str(), &actions, &attributes, argv.data(),
                                 envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "venkoip-board: cannot run event command %s: %s\n", command_.c_str(),
                 std::strerror(error));
    return false;
  }
  return AwaitChild(pid, time_limit_);
}

}  // namespace venkoip::board
