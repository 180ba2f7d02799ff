/*
 * Starts the board program as a child process, follows it through a log file and /proc, and ends
 * it with signals. The BoardProcess constructor picks ports, forks and returns only once the
 * awaited text is in the log, so a test can send requests straight away. From then on pid_ carries
 * the state: the child's number until it is reaped, then -1, on which Terminate and Kill do
 * nothing. For runs to the end, RunCommand, RunBounded and AddToken write to a file under a time
 * limit, while RunBoard reads a shell's pipe without one.
 */
#include "board_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace venkoip::board::test {

namespace {

// A true answer also reaps the child, so it comes once per process: the caller must then drop the
// pid.
bool exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

}  // namespace

std::string FileText(const std::string& path) {
  // Read with the system's calls: a file under /proc of a process that ends meanwhile fails
  // half-way (ESRCH), which reads as what was read so far rather than as an exception.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  // Reads until nothing more comes instead of asking for the size, which /proc files give as 0.
  // Appending by count keeps NUL bytes, such as those between the arguments in a cmdline file.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  double scale = 1;
  if (const char* text = std::getenv("VENKOIP_TEST_TIME_SCALE")) scale = std::atof(text);
  // Limits are only ever stretched: 2.5 turns 20 s into 50 s, while 0.5, or text that atof reads
  // as 0, leaves them as they are.
  if (scale < 1) scale = 1;
  return std::chrono::milliseconds(static_cast<long long>(d.count() * scale));
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so even a limit of 0 gives the condition one try.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which lets the kernel choose one; getsockname then tells which. The
  // socket is closed before returning so that the board can bind the port, hence it is not
  // reserved in between.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

TempDir::TempDir() {
  std::filesystem::create_directories(VENKOIP_TEST_TMP);
  std::string pattern = std::string(VENKOIP_TEST_TMP) + "/board-XXXXXX";
  // mkdtemp overwrites the X's in place, so afterwards the pattern is the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string BoardProgram() {
  const char* other = std::getenv("VENKOIP_TEST_BOARD_PROGRAM");
  // A variable that is set but empty counts as unset.
  return other != nullptr && *other != '\0' ? other : VENKOIP_BOARD_PROGRAM;
}

// The log lies beside a database given by absolute path, otherwise (a URI, say) in the temporary
// folder. The port number at its end only tells logs apart: "/x/b.sqlite" may give
// "/x/b.sqlite.stderr.40123".
BoardProcess::BoardProcess(const std::string& db, std::vector<std::string> options,
                           std::uint16_t reports_port, const std::string& ready)
    : log_path_((db.starts_with("/") ? db : std::string(VENKOIP_TEST_TMP) + "/board") +
                ".stderr." + std::to_string(FreePort())),
      reports_port_(reports_port != 0 ? reports_port : FreePort()),
      board_port_(FreePort()) {
  // Two ports free a moment ago may be the same one handed out twice.
  while (board_port_ == reports_port_) board_port_ = FreePort();
  std::vector<std::string> args = {BoardProgram(), "--db", db, "--reports",
                                   "127.0.0.1:" + std::to_string(reports_port_), "--board",
                                   "127.0.0.1:" + std::to_string(board_port_)};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or grow from here to
  // execv.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::filesystem::create_directories(VENKOIP_TEST_TMP);
  int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A board never outlives the test that started it (boards are started on the test's
    // main thread, whose end is what the kernel watches), even when the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid shows it.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);

  auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(20));
  // The text is looked for first, then the child's end, then the deadline. A failed execv shows up
  // as an end at start, with status 127.
  while (Stderr().find(ready) == std::string::npos) {
    int status;
    if (exited(pid_, status)) {
      pid_ = -1;
      throw std::runtime_error("venkoip-board ended at start: " + Stderr());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child has to be killed and
      // reaped here.
      Kill();
      throw std::runtime_error("venkoip-board did not start: " + Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

BoardProcess::~BoardProcess() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove(log_path_, ignored);
}

// The result is the raw wait status: 0 means a normal exit with code 0, but exit code 2 reads as
// 512. It is also -1 when no child is left to stop.
int BoardProcess::Terminate() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(20));
  int status = 0;
  while (!exited(pid_, status)) {
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

// Waits for the child to be reaped, so once this returns the process is gone and a new board can
// open the same database.
void BoardProcess::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string BoardProcess::Stderr() const { return FileText(log_path_); }

long BoardProcess::ResidentKb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the 6 characters of "VmRSS:"; atol skips the blanks before it and
    // stops at " kB". With no such line, as after the child was reaped, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

RunResult RunCommand(std::vector<std::string> args, const std::string& output_path,
                     std::chrono::milliseconds limit) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // With a file instead of a pipe, a child that prints a lot cannot block on a full pipe while the
  // parent only waits for its end.
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  // The child's end, awaited with a bound through a pidfd: no polling.
  RunResult result;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time = pidfd >= 0 && ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  if (pidfd >= 0) ::close(pidfd);
  if (!in_time) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal also gives -1; a program that could not be executed gives 127.
  if (in_time) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(output_path, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

RunResult RunBounded(const std::vector<std::string>& args, const std::string& output_path,
                     std::chrono::milliseconds limit) {
  std::vector<std::string> all = {BoardProgram()};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(std::move(all), output_path, limit);
}

long Rejected(const std::string& metrics, const std::string& reason) {
  // The closing quote, brace and space belong to the key, so only the whole reason matches and the
  // count begins right behind it.
  const std::string key = "venkoip_board_reports_rejected_total{reason=\"" + reason + "\"} ";
  const std::size_t at = metrics.find(key);
  return at == std::string::npos ? -1 : std::atol(metrics.c_str() + at + key.size());
}

RunResult RunBoard(const std::vector<std::string>& args) {
  std::string command = "'" + BoardProgram() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";  // test arguments hold no quote
  command += " 2>&1";
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string AddToken(const TempDir& dir, const std::string& db, const std::string& name,
                     const std::string& role) {
  RunResult added = RunBounded({"token", "add", name, "--role", role, "--db", db},
                               dir.path() + "/token.out", Scaled(std::chrono::seconds(20)));
  std::smatch found;
  // The token must be a line of its own of 64 lowercase hex digits, since the output mixes stdout
  // and stderr. Group 2 leaves out the newline that group 1 may have matched.
  if (added.exit_code != 0 ||
      !std::regex_search(added.output, found, std::regex("(^|\n)([0-9a-f]{64})\n"))) {
    ADD_FAILURE() << added.output;
    return "";
  }
  return found[2];
}

}  // namespace venkoip::board::test
