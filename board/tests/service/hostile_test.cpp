// Hostile clients all at once (slow heads, endless heads, a flood of new sites, malformed
// queries, huge identifiers) while a real site keeps reporting: its reports are answered
// within the latency bound, memory stays bounded, and nothing of the attack is stored
// beyond what the limits allow.
#include <gtest/gtest.h>

#include <iostream>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 200;
constexpr int kNewSitesPerHour = 50;

TEST(Hostile, RealReportsGoThroughWhileTheBoardIsAttacked) {
  // The sanitizer's quarantine would hide whether the board frees what it takes.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=4", 1);
  TempDir dir;
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--head-timeout", "2", "--new-sites-per-hour", std::to_string(kNewSitesPerHour)});
  const auto port = board.reports_port();
  ASSERT_EQ(Exchange(port, ReportRequest("real", 1), Scaled(seconds(10))).status, 200);
  const long rss_before = board.ResidentKb();

  std::atomic<bool> done{false};
  std::atomic<long> slow_timeouts{0}, endless_refused{0}, flood_stored{0}, flood_limited{0};
  std::vector<std::thread> attackers;

  // Slow heads: many connections, each dripping one byte of a head every 300 ms.
  attackers.emplace_back([&] {
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < kSlowClients; ++i) slow.push_back(std::make_unique<Connection>(port, "127.0.0.20"));
    const std::string head = "GET /ip/auto.php?siteID=slow&interval=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::size_t at = 0; !done && at < head.size(); ++at) {
      for (auto& c : slow) c->Send(head.substr(at, 1));
      std::this_thread::sleep_for(milliseconds(300));
    }
    for (auto& c : slow) {
      if (c->Read(Scaled(seconds(10))).status == 408) ++slow_timeouts;
    }
  });
  // Endless heads: header lines as fast as the board takes them.
  attackers.emplace_back([&] {
    const std::string line = "X-More: " + std::string(1000, 'm') + "\r\n";
    while (!done) {
      Connection c(port, "127.0.0.21");
      c.Send("GET /ip/auto.php?siteID=endless&interval=1 HTTP/1.1\r\n");
      while (!done && c.Send(line)) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;  // the board answered
      }
      if (c.Read(Scaled(seconds(10))).status == 431) ++endless_refused;
    }
  });
  // A flood of new sites from one address.
  attackers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      int status = Exchange(port, ReportRequest("flood-" + std::to_string(i), 1), Scaled(seconds(10)),
                            "127.0.0.22").status;
      if (status == 200) ++flood_stored;
      if (status == 429) ++flood_limited;
    }
  });
  // Malformed queries and huge identifiers, mixed.
  attackers.emplace_back([&] {
    std::mt19937 random(7);
    const std::string junk[] = {
        "/ip/auto.php?siteID=%&interval=%",
        "/ip/auto.php?interval=&siteID=",
        "/ip/auto.php?siteID=x&interval=99999999999999999999",
        "/ip/auto.php?siteID=" + std::string(6000, 'h') + "&interval=1",
        "/ip/auto.php?siteID=" + std::string(100000, 'H') + "&interval=1",
        "/ip/auto.php?siteID=\x01\x7f&interval=1",
        "/../../etc/passwd",
    };
    while (!done) {
      const std::string& target = junk[random() % std::size(junk)];
      Exchange(port, "GET " + target + " HTTP/1.1\r\n\r\n", Scaled(seconds(10)), "127.0.0.23");
    }
  });

  // The real site reports throughout, one connection per report as the service does.
  std::vector<milliseconds> latencies;
  auto until = Clock::now() + seconds(6);
  while (Clock::now() < until) {
    auto start = Clock::now();
    Answer answer = Exchange(port, ReportRequest("real", 1), Scaled(seconds(10)));
    latencies.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    EXPECT_EQ(answer.status, 200);
    std::this_thread::sleep_for(milliseconds(100));
  }
  const long rss_during = board.ResidentKb();
  done = true;
  for (auto& t : attackers) t.join();

  ASSERT_GE(latencies.size(), 20u);
  std::sort(latencies.begin(), latencies.end());
  // The latency under attack is the benchmark's to measure; here a real report must not
  // wait behind the attackers (the client gives up at 10 s), with a margin that a loaded
  // machine cannot break.
  std::cout << "real reports under attack: median " << latencies[latencies.size() / 2].count()
            << " ms, slowest " << latencies.back().count() << " ms\n";
  EXPECT_LT(latencies.back(), Scaled(milliseconds(5000))) << "slowest real report";
  EXPECT_EQ(slow_timeouts, kSlowClients);
  EXPECT_GT(endless_refused, 0);
  EXPECT_EQ(flood_stored, kNewSitesPerHour);
  EXPECT_GT(flood_limited, 0);
  EXPECT_LT(rss_during - rss_before, 64 * 1024) << "kB grown under attack";

  auto metrics = BoardGet(board.board_port(), "/metrics").value_or("");
  EXPECT_GE(Rejected(metrics, "head_timeout"), kSlowClients);
  EXPECT_GE(Rejected(metrics, "head_too_large"), endless_refused.load());
  EXPECT_GT(Rejected(metrics, "too_long"), 0);
  EXPECT_GT(Rejected(metrics, "bad_request"), 0);

  // Stored: the real site and the flood's allowance, nothing else.
  auto sites = AllSites(board.board_port());
  EXPECT_EQ(sites.size(), 1u + kNewSitesPerHour);
  for (const json& site : sites) {
    std::string name = site["site"];
    EXPECT_TRUE(name == "real" || name.rfind("flood-", 0) == 0) << name;
  }
}

}  // namespace
}  // namespace venkoip::board::test
