// Floods and neighbours on the report port: a flood of reports while a command hook is being
// started over and over (every answer given, no sanitizer report, a clean stop), a second
// board on the same port (refused at start), and the per-sender rate limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "board_process.h"
#include "raw_http.h"
#include "store_file.h"

namespace venkoip::board::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasSanitizerReport(const std::string& text) {
  return text.find("ERROR: AddressSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

TEST(Flood, ReportsFromTwoAddressesWhileAHookRunsAreAllAnswered) {
  // The sanitizer's default quarantine (another test may have shrunk it), so that a freed
  // connection stays poisoned long enough for a late read of it to be caught.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=256", 1);
  TempDir dir;
  const std::string events = dir.path() + "/events.txt";
  const std::string hook = dir.path() + "/hook.sh";
  {
    std::ofstream script(hook);
    script << "#!/bin/sh\necho \"$1 $2\" >> '" << events << "'\n";
  }
  ::chmod(hook.c_str(), 0755);
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--on-event", hook, "--sender-rate", "0"});
  const auto port = board.reports_port();

  // Every report moves the site to the other address, so the hook is started again and
  // again while connections open and close around it. Half the reports ask the board to end
  // the connection, so the board closes first and the client's end arrives after.
  constexpr int kClients = 4;
  constexpr int kReportsPerClient = 625;
  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::map<int, int> mine;
      for (int i = 0; i < kReportsPerClient; ++i) {
        const char* from = (i + t) % 2 == 0 ? "127.0.0.2" : "127.0.0.3";
        ++mine[Exchange(port, ReportRequest("flooded", 5, i % 2 == 0), Scaled(seconds(20)), from)
                   .status];
      }
      std::lock_guard lock(mutex);
      for (auto [status, count] : mine) statuses[status] += count;
    });
  }
  for (auto& c : clients) c.join();

  EXPECT_EQ(statuses, (std::map<int, int>{{200, kClients * kReportsPerClient}}));
  EXPECT_EQ(::kill(board.pid(), 0), 0) << "the board died";
  EXPECT_TRUE(BoardGet(board.board_port(), "/metrics"));
  // The hook did run (so the flood overlapped its starts).
  auto deadline = Clock::now() + Scaled(seconds(20));
  while (ReadAll(events).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(ReadAll(events).empty());
  EXPECT_EQ(board.Terminate(), 0);
  std::string errors = board.Stderr();
  EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
}

TEST(Flood, ASecondBoardOnTheSameReportsPortRefusesToStart) {
  TempDir dir;
  BoardProcess first(dir.path() + "/first.sqlite", {"--report-threads", "4"});
  const std::string reports = "127.0.0.1:" + std::to_string(first.reports_port());
  for (const char* threads : {"1", "4"}) {
    RunResult second = RunBounded({"--db", dir.path() + "/second.sqlite", "--reports", reports,
                                   "--board", "127.0.0.1:" + std::to_string(FreePort()),
                                   "--report-threads", threads},
                                  dir.path() + "/second.out", Scaled(seconds(20)));
    EXPECT_EQ(second.exit_code, 1) << threads << " threads: " << second.output;
    EXPECT_NE(second.output.find("cannot listen on " + reports +
                                 " for reports: bind: Address already in use (is another board "
                                 "running?)"),
              std::string::npos)
        << second.output;
    // The first board still takes every report.
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(Exchange(first.reports_port(), ReportRequest("kept", 5), Scaled(seconds(10))).status,
                200);
    }
  }
  EXPECT_EQ(first.Terminate(), 0);
}

TEST(Flood, ASenderBeyondItsRateIsRefusedAndOthersAreNot) {
  TempDir dir;
  // One report per second per address, so a burst of ten.
  BoardProcess board(dir.path() + "/board.sqlite", {"--sender-rate", "1"});
  const auto port = board.reports_port();
  const auto wait = Scaled(seconds(10));

  auto start = Clock::now();
  int stored = 0;
  Answer refused;
  for (int i = 0; i < 100 && refused.status == 0; ++i) {
    Answer answer = Exchange(port, ReportRequest("steady", 5), wait, "127.0.0.2");
    if (answer.status == 200) {
      ++stored;
    } else {
      refused = answer;
    }
  }
  const auto elapsed = std::chrono::duration_cast<seconds>(Clock::now() - start).count();
  // The burst, plus what refilled while it was sent.
  EXPECT_GE(stored, 10);
  EXPECT_LE(stored, 10 + elapsed + 1);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body.substr(0, 9), "too_fast:") << refused.body;
  EXPECT_TRUE(refused.closed);
  // Another address has its own allowance, for the same site too.
  EXPECT_EQ(Exchange(port, ReportRequest("steady", 5), wait, "127.0.0.3").status, 200);
  EXPECT_EQ(Exchange(port, ReportRequest("other", 5), wait, "127.0.0.3").status, 200);

  auto metrics = BoardGet(board.board_port(), "/metrics").value_or("");
  EXPECT_EQ(Rejected(metrics, "too_fast"), 1) << metrics;
  EXPECT_EQ(board.Terminate(), 0);
}

// A network that owns a /48 must not fill --max-sites by hopping between its /64s: new
// sites are counted per /64, /56 (four times the limit) and /48 (sixteen times), here
// behind a trusted balancer that names each sender in a PROXY header.
TEST(Flood, NewSitesFromOneIpv6NetworkAreCountedPerPrefix) {
  TempDir dir;
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--trusted-proxy", "127.0.0.1/32", "--new-sites-per-hour", "1",
                      "--sender-rate", "0"});
  const auto wait = Scaled(seconds(10));
  auto report_from = [&](const std::string& sender, const std::string& site) {
    return Exchange(board.reports_port(),
                    "PROXY TCP6 " + sender + " ::1 40000 80\r\n" + ReportRequest(site, 5, true), wait)
        .status;
  };
  int created = 0;
  // Eight /64s of one /56.
  for (int net = 1; net <= 8; ++net) {
    const int status = report_from("2001:db8:5:" + std::to_string(net) + "::1", "a" + std::to_string(net));
    EXPECT_TRUE(status == 200 || status == 429) << status;
    created += status == 200;
  }
  EXPECT_EQ(created, 4);
  // Twenty other /56s of the same /48.
  for (int net = 1; net <= 20; ++net) {
    std::ostringstream sender;
    sender << "2001:db8:5:" << std::hex << (net << 8) << "::1";
    created += report_from(sender.str(), "b" + std::to_string(net)) == 200;
  }
  EXPECT_EQ(created, 16);
  EXPECT_EQ(AllSites(board.board_port()).size(), 16u);
  // Another network, and a known site from the full one, still get through.
  EXPECT_EQ(report_from("2001:db8:6::1", "c"), 200);
  EXPECT_EQ(report_from("2001:db8:5:ff00::1", "a1"), 200);
  EXPECT_EQ(board.Terminate(), 0);
}

// Reports for one known site from ever-new addresses: the stored history stays as bounded
// as the site's history in memory (64 addresses), however many addresses come.
TEST(Flood, TheStoredAddressHistoryOfOneSiteStaysBounded) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  BoardProcess board(db, {"--sender-rate", "0"});
  const auto wait = Scaled(seconds(10));
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("flooded", 5), wait, from).status, 200) << from;
  }
  ASSERT_EQ(board.Terminate(), 0);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM addresses WHERE site_id = CAST('flooded' AS BLOB)"), 64);
  // The latest address is among them, the first ones are gone.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM addresses WHERE address = '127.0.1.201'"), 1);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM addresses WHERE address = '127.0.1.2'"), 0);
}

}  // namespace
}  // namespace venkoip::board::test
