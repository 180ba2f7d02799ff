// The real venkoip-board, run by the service-level tests: started with its options on
// loopback ports of its own, watched through its stderr, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace venkoip::board::test {

// VENKOIP_TEST_TIME_SCALE (default 1) times `d`.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);

// Polls `done` every 20 ms until it holds or `limit` passes; whether it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The wall clock, in milliseconds since 1970 (the board's times).
std::int64_t WallMs();

// The whole of a file's bytes; "" when it cannot be read.
std::string FileText(const std::string& path);

// A TCP port of 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

// A fresh directory under the build tree's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class BoardProcess {
 public:
  // Starts the board on 127.0.0.1 (fresh ports; reports on `reports_port` if given) with
  // `db` (a file or a database's URI) and the extra options, and waits until its stderr
  // holds `ready` (by default: it says it listens). Throws std::runtime_error if it does not
  // within the deadline.
  BoardProcess(const std::string& db, std::vector<std::string> options,
               std::uint16_t reports_port = 0,
               const std::string& ready = "venkoip-board: reports on");
  ~BoardProcess();  // SIGKILL if still running

  std::uint16_t reports_port() const { return reports_port_; }
  std::uint16_t board_port() const { return board_port_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits for the exit; the exit status (as from waitpid), or -1 if it did
  // not end within the deadline (it is then killed).
  int Terminate();
  // SIGKILL and reap.
  void Kill();
  // Everything the board printed on stderr so far.
  std::string Stderr() const;
  // The resident set size in kB (VmRSS).
  long ResidentKb() const;

 private:
  std::string log_path_;
  std::uint16_t reports_port_;
  std::uint16_t board_port_;
  pid_t pid_ = -1;
};

// The path of the program under test: the one built beside the tests, or the one that
// VENKOIP_TEST_BOARD_PROGRAM names (to run these tests against another build of it).
std::string BoardProgram();
// Runs the program with these arguments to its end; exit status and what it printed.
struct RunResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};
RunResult RunBoard(const std::vector<std::string>& args);
// Any program (found on PATH) run to its end with its output in `output_path`, bounded: a
// program still running after `limit` is killed, and its exit code is then -1.
RunResult RunCommand(std::vector<std::string> args, const std::string& output_path,
                     std::chrono::milliseconds limit);
// The board program so.
RunResult RunBounded(const std::vector<std::string>& args, const std::string& output_path,
                     std::chrono::milliseconds limit);

// A token made by `venkoip-board token add` on the database `db` (no board running on it):
// the token it prints, or "" with a test failure when it prints none.
std::string AddToken(const TempDir& dir, const std::string& db, const std::string& name,
                     const std::string& role);

// The count of venkoip_board_reports_rejected_total{reason=...} in a /metrics text; -1 when
// it is not there.
long Rejected(const std::string& metrics, const std::string& reason);

}  // namespace venkoip::board::test
