// Durable before answering: the board is killed (SIGKILL) while reports pour in; after a
// restart every report that got its 200 is in the store.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int kClients = 4;

TEST(Crash, EveryAnsweredReportSurvivesSigkill) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  std::atomic<long> acked[kClients] = {};
  std::atomic<long> sent[kClients] = {};
  {
    BoardProcess board(db, {});
    const auto port = board.reports_port();
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        const std::string request = ReportRequest("load-" + std::to_string(t), 1);
        while (!killed) {
          Connection c(port);
          if (!c.Send(request)) continue;
          ++sent[t];
          if (c.Read(Scaled(seconds(10))).status == 200) ++acked[t];
        }
      });
    }
    // Kill it mid-stream, once a good number of reports is in.
    auto deadline = std::chrono::steady_clock::now() + Scaled(seconds(60));
    auto total = [&] {
      long sum = 0;
      for (auto& a : acked) sum += a;
      return sum;
    };
    while (total() < 500 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    board.Kill();
    killed = true;
    for (auto& c : clients) c.join();
    ASSERT_GE(total(), 500);
  }

  BoardProcess again(db, {});
  auto sites = AllSites(again.board_port());
  ASSERT_EQ(sites.size(), static_cast<std::size_t>(kClients)) << sites.dump();
  for (const json& site : sites) {
    int t = std::stoi(site["site"].get<std::string>().substr(5));
    long stored = site["reports"];
    EXPECT_GE(stored, acked[t].load()) << "site " << t << ": answered 200 but lost";
    EXPECT_LE(stored, sent[t].load()) << "site " << t;
  }
}

}  // namespace
}  // namespace venkoip::board::test
