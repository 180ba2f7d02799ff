// venkoip-report, the reporter on Linux, run as systemd runs it and judged from outside:
// the real program with a settings file, its notifications on a socket of the test's own
// ($NOTIFY_SOCKET), its exit status and standard error, and the bytes and connections that
// a scripted report server on port 80 of a loopback address of its own receives. The
// tables are the ones the Windows host runs (support/settings_rows.h, hostile_rows.h).
//
// Needs VENKOIP_REPORT (the program) and the right to listen on port 80: scripts/test runs
// it as root in a private network namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_rows.h"
#include "support/report_server.h"
#include "support/settings_rows.h"

namespace venkoip::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Scaled(std::chrono::milliseconds span) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(span.count() * TimeScale()));
}

// Polls pred every 10 ms until it holds or the (scaled) limit has passed.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + Scaled(limit);
  while (!pred()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A folder of the test's own with the settings file and the notification socket.
class Place {
 public:
  Place() {
    char pattern[] = "/tmp/venkoip-report-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, NotifyPath().c_str(), sizeof address.sun_path - 1);
    if (::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notification socket");
    }
  }
  ~Place() {
    ::close(notify_);
    fs::remove_all(dir_);
  }

  std::string SettingsPath() const { return dir_ + "/report.conf"; }
  std::string NotifyPath() const { return dir_ + "/notify"; }
  std::string Dir() const { return dir_; }

  void WriteSettings(const std::string& text) const {
    // Written beside it and renamed, so that the reporter never reads half a file.
    const std::string next = SettingsPath() + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    fs::rename(next, SettingsPath());
  }

  // The notifications received so far, oldest first.
  const std::vector<std::string>& Notifications() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(notify_, buffer, sizeof buffer, 0);
      if (got < 0) break;
      notifications_.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return notifications_;
  }
  bool Notified(const std::string& state) {
    for (const auto& n : Notifications()) {
      if (n == state) return true;
    }
    return false;
  }

 private:
  std::string dir_;
  int notify_ = -1;
  std::vector<std::string> notifications_;
};

// The reporter as a child process; killed at the end of the test if it still runs, and by
// the system should this program die first.
class Reporter {
 public:
  Reporter(const Place& place, std::vector<std::string> args) : place_(place) {
    const char* program = std::getenv("VENKOIP_REPORT");
    if (program == nullptr) throw std::runtime_error("set VENKOIP_REPORT to the program");
    args.insert(args.begin(), program);
    const std::string out = place.Dir() + "/stdout";
    const std::string err = place.Dir() + "/stderr";
    const std::string notify = "NOTIFY_SOCKET=" + place.NotifyPath();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      ::putenv(const_cast<char*>(notify.c_str()));
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Reporter() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // The exit status once it has ended, within the (scaled) limit; nothing while it runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    WaitFor([this] { return Exited(); }, limit);
    return status_;
  }
  bool Exited() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.has_value();
  }

  std::string Out() const { return FileText(place_.Dir() + "/stdout"); }
  std::string Err() const { return FileText(place_.Dir() + "/stderr"); }

 private:
  const Place& place_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string SettingsText(const std::string& host, const SettingsRow& row) {
  std::string text = "# written by the test\nhost=" + host + "\n";
  for (const auto& [name, value] : row.values) text += name + "=" + value + "\n";
  return text;
}

// The client's messages as the reporter prints them: on one line.
std::string OneLine(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  return text;
}

bool HeadComplete(const ReportServer& server, int connection) {
  return server.Connections() > connection &&
         server.Received(connection).find("\r\n\r\n") != std::string::npos;
}

std::int64_t AcceptedNs(const ReportServer& server, int connection) {
  for (const auto& e : server.Events()) {
    if (e.connection == connection && e.kind == ServerEvent::Kind::kAccepted) return e.time_ns;
  }
  return -1;
}

// The start cycle is the service's start: ready once it has ended; a settings failure ends
// the program with status 1 and the event log's text on standard error.
TEST(SettingsRows, ThroughTheSettingsFile) {
  ReportServer server({.address = "127.0.0.2", .port = 80});
  server.Start();
  for (const SettingsRow& row : SettingsRows()) {
    SCOPED_TRACE(row.label);
    Place place;
    place.WriteSettings(SettingsText("127.0.0.2", row));
    const int before = server.Connections();
    Reporter reporter(place, {"--config", place.SettingsPath()});
    ASSERT_TRUE(WaitFor([&] { return place.Notified("READY=1") || reporter.Exited(); }, 30s));
    if (!row.failure.empty()) {
      EXPECT_EQ(reporter.WaitExit(30s), 1);
      EXPECT_EQ(reporter.Err(), "<3>Service failed on start: " + row.failure + "\n");
      EXPECT_FALSE(place.Notified("READY=1"));
      EXPECT_EQ(server.Connections(), before);
      continue;
    }
    // Ready comes after the start cycle's exchange has ended.
    if (row.target.empty()) {
      EXPECT_EQ(server.Connections(), before);
    } else {
      ASSERT_EQ(server.Connections(), before + 1);
      EXPECT_EQ(server.Received(before), ReportRequest(row.target, "127.0.0.2"));
    }
    reporter.Signal(SIGTERM);
    EXPECT_EQ(reporter.WaitExit(30s), 0);
    EXPECT_TRUE(place.Notified("STOPPING=1"));
    EXPECT_EQ(reporter.Err(), "");
    EXPECT_EQ(server.Connections(), before + (row.target.empty() ? 0 : 1));
  }
}

// --once: the outcome on standard output, the status 0 only for an answer 2xx. The hostile
// servers' rows that end at once, without waiting out one of the client's bounds, come
// from the table the client itself runs.
TEST(Once, PrintsTheOutcome) {
  const std::string settings = "siteID=s\nhost=127.0.0.3\ninterval=15\n";
  struct Case {
    std::string label;
    std::optional<Script> script;  // nothing: no server listens
    std::string settings;
    std::string out;
    int status;
  };
  std::vector<Case> cases = {
      {"answered 200", KeepAliveScript(Answer(200, "OK", "ok")), settings, "127.0.0.3: HTTP/1.1 200 OK\n", 0},
      {"answered 204", KeepAliveScript("HTTP/1.1 204 No Content\r\n\r\n"), settings,
       "127.0.0.3: HTTP/1.1 204 No Content\n", 0},
      {"answered 404", KeepAliveScript(Answer(404, "Not Found", "")), settings,
       "127.0.0.3: HTTP/1.1 404 Not Found\n", 1},
      {"nothing listening", std::nullopt, settings,
       "127.0.0.3: Socket Error # 10061 Connection refused.\n", 1},
      {"interval 0", KeepAliveScript(Answer(200, "OK", "ok")), "host=127.0.0.3\ninterval=0\n",
       "no report sent: the interval is 0 or less\n", 1},
      {"interval missing", KeepAliveScript(Answer(200, "OK", "ok")), "host=127.0.0.3\n",
       "'' is not a valid integer value\n", 1},
  };
  for (const HostileRow& row : HostileRows(60000, 300000, 30000)) {
    if (row.ends_at_ms != 0 || row.site_bytes != 1) continue;
    cases.push_back({std::string("hostile server: ") + row.label, row.script, settings,
                     "127.0.0.3: " + (row.failure.empty() ? "HTTP/1.1 200 OK" : OneLine(row.failure)) + "\n",
                     row.failure.empty() ? 0 : 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReportServer server({.address = "127.0.0.3", .port = 80});
    if (c.script) {
      server.SetScript(*c.script);
      server.Start();
    }
    Place place;
    place.WriteSettings(c.settings);
    Reporter reporter(place, {"--once", "--config", place.SettingsPath()});
    EXPECT_EQ(reporter.WaitExit(30s), c.status);
    EXPECT_EQ(reporter.Out(), c.out);
    EXPECT_EQ(reporter.Err(), "");
    if (c.script && c.settings == settings) {
      ASSERT_TRUE(WaitFor([&] { return HeadComplete(server, 0); }, 10s));
      EXPECT_EQ(server.Received(0), ReportRequest("/ip/auto.php?siteID=s&interval=15", "127.0.0.3"));
    }
    server.Stop();
  }
}

TEST(Once, SaysWhyTheSettingsFileCannotBeRead) {
  Place place;
  Reporter reporter(place, {"--once", "--config", place.Dir() + "/missing.conf"});
  EXPECT_EQ(reporter.WaitExit(30s), 1);
  EXPECT_EQ(reporter.Out(), "'' is not a valid integer value\n");
  EXPECT_EQ(reporter.Err(), "<4>" + place.Dir() + "/missing.conf: No such file or directory\n");
}

TEST(CommandLine, RefusesWhatItDoesNotKnow) {
  Place place;
  for (const char* bad : {"--onse", "--config", "/INSTALL"}) {
    SCOPED_TRACE(bad);
    Reporter reporter(place, {bad});
    EXPECT_EQ(reporter.WaitExit(30s), 2);
    EXPECT_NE(reporter.Err().find("usage: venkoip-report"), std::string::npos);
  }
}

// The start cycle's exchange is the service's start; a server that never answers holds it
// for minutes, and a stop signal must still end the program within a second.
TEST(Stop, EndsTheProgramWithinASecondWhileAServerNeverAnswers) {
  ReportServer server({.address = "127.0.0.5", .port = 80});
  server.SetScript({Step::ReadRequest(), Step::AwaitClose(static_cast<int>(Scaled(60s).count()))});
  server.Start();
  Place place;
  place.WriteSettings("siteID=s\nhost=127.0.0.5\ninterval=15\n");
  Reporter reporter(place, {"--config", place.SettingsPath()});
  ASSERT_TRUE(WaitFor([&] { return HeadComplete(server, 0); }, 30s));
  EXPECT_FALSE(place.Notified("READY=1"));
  const auto signalled = Clock::now();
  reporter.Signal(SIGTERM);
  EXPECT_EQ(reporter.WaitExit(30s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::cout << "stopped " << took.count() << " ms after SIGTERM\n";
  EXPECT_LT(took, Scaled(1000ms));
  EXPECT_EQ(reporter.Err(), "");
}

// One minute's interval: the second report comes one period after the start, with the
// settings as they are then, the credentials that the first answer's challenge asked for,
// and a stop during its exchange still ends the program within a second.
TEST(Timer, SecondReportOnePeriodLaterWithTheSettingsAsTheyAreThen) {
  ReportServer server({.address = "127.0.0.6", .port = 80});
  server.SetScripts({
      KeepAliveScript("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                      "Content-Length: 0\r\n\r\n"),
      {Step::ReadRequest(), Step::AwaitClose(static_cast<int>(Scaled(60s).count()))},
  });
  server.Start();
  Place place;
  place.WriteSettings("siteID=before\nhost=127.0.0.6\ninterval=1\n");
  Reporter reporter(place, {"--config", place.SettingsPath()});
  ASSERT_TRUE(WaitFor([&] { return place.Notified("READY=1"); }, 30s));
  ASSERT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Received(0), ReportRequest("/ip/auto.php?siteID=before&interval=1", "127.0.0.6"));
  place.WriteSettings("siteID=after\nhost=127.0.0.6\ninterval=1\n");

  ASSERT_TRUE(WaitFor([&] { return HeadComplete(server, 1); }, 90s));
  EXPECT_EQ(server.Received(1), ReportRequest("/ip/auto.php?siteID=after&interval=1", "127.0.0.6",
                                              "Authorization: Basic Og==\r\n"));
  const auto gap = std::chrono::nanoseconds(AcceptedNs(server, 1) - AcceptedNs(server, 0));
  EXPECT_GE(gap, 59s);
  EXPECT_LT(gap, 60s + Scaled(5s));

  const auto signalled = Clock::now();
  reporter.Signal(SIGTERM);
  EXPECT_EQ(reporter.WaitExit(30s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::cout << "stopped " << took.count() << " ms after SIGTERM, during a report of the timer\n";
  EXPECT_LT(took, Scaled(1000ms));
  EXPECT_EQ(reporter.Err(), "");
  EXPECT_EQ(server.Connections(), 2);
}

}  // namespace
}  // namespace venkoip::test
