#pragma once
// The end-to-end harness's side of Wine: one persistent session (wineserver -p) for a private
// prefix, commands run in it with deadlines, and the readers of the session's trace, where
// every service's status reports and event-log entries are printed.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace venkoip::e2e {

// VENKOIP_TEST_TIME_SCALE, default 1.
double TimeScale();
// seconds x the time scale, rounded up to whole seconds.
int Scaled(int seconds);

// The file's bytes from offset on; empty when it cannot be read.
std::string ReadFile(const std::string& path, std::size_t offset = 0);
// The text's lines, without their line ends.
std::vector<std::string> Lines(const std::string& text);

struct CommandResult {
  int exit_code = -1;  // 124 when the deadline ended the command
  std::string out;
  std::string err;
};

class WineSession {
 public:
  // dir holds the prefix ("prefix") and the session's output ("session.err").
  explicit WineSession(std::string dir);
  ~WineSession();

  // Creates a new prefix and starts the session with the trace channels on its first
  // command, which starts services.exe; its stderr, and so every service's, goes to
  // session.err. Throws std::runtime_error when that fails. From then on the processes this
  // program starts run without address-space randomisation (see the definition).
  // With settle_new_prefix the new prefix is first made by a wineboot in a session of its
  // own, whose end is awaited (wineserver -w): Wine's installer fails on a prefix whose
  // first boot is still finishing in the background. That boot's output is kept in
  // first-boot.out and first-boot.err (Wine's errors on).
  void Start(bool settle_new_prefix = false);
  // Ends the session (wineserver -k). Safe to call twice.
  void Stop();

  // Runs `wine args...` in the session with WINEDEBUG set to winedebug.
  CommandResult Wine(const std::vector<std::string>& args, int timeout_s, const std::string& winedebug = "-all");

  // The Linux path of a path inside drive C (e.g. "Program Files/x").
  std::string DriveC(const std::string& relative) const;

  // Everything the session's services have printed so far, from byte offset on.
  std::string Log(std::size_t offset = 0) const;
  std::size_t LogSize() const;

 private:
  std::string dir_;
  std::string prefix_;
  std::string log_path_;
  bool running_ = false;
};

// Runs argv (argv[0] looked up in PATH) with extra environment variables, ending it after
// timeout_s seconds.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeout_s);

// One SetServiceStatus line of the trace.
struct StatusReport {
  std::int64_t time_ms;
  std::uint32_t type, state, accepted, win32_exit, specific_exit, checkpoint, wait_hint;
};

// One event-log entry: the source opened last by the process before it, the type, category
// and event ID that ReportEventA received, and the text unescaped.
struct EventEntry {
  std::int64_t time_ms;
  std::string source;
  std::uint32_t type, category, event_id, strings;
  std::string text;
};

// The status reports that process pid (decimal, as QueryServiceStatusEx gives it) made,
// in order.
std::vector<StatusReport> StatusReports(const std::string& log, std::uint32_t pid);
// The event-log entries that process pid wrote, in order (pid 0: every process's).
std::vector<EventEntry> EventEntries(const std::string& log, std::uint32_t pid);
// How often process pid closed an event-log source.
int SourcesClosed(const std::string& log, std::uint32_t pid);
// The pid of the latest process that was handed the start of the service `name`, or 0.
std::uint32_t ServicePid(const std::string& log, const std::string& name);

}  // namespace venkoip::e2e
