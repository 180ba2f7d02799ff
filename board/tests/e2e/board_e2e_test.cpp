// End to end: the real ip.exe, installed as a service under Wine, reports to the real
// venkoip-board on 127.0.0.1:80. The board shows the site up with its interval and address;
// once the service is stopped the site turns late and then down at the times the rules
// give (interval 1 minute, grace 5 s), each event reaching the command hook exactly once;
// when the service runs again the site is up again. A second sender with the same
// identifier from 127.0.0.2 is a conflict naming both addresses, which ends once it stops.
// Through haproxy to two boards on one PostgreSQL database, the same transitions are one row
// each and reach each board's hook once (the boards share their hooks), and the site has the
// service's address.
//
// Needs: VENKOIP_IP_EXE, VENKOIP_CONTROLLER_EXE (the Windows build's ip.exe and
// controller.exe), VENKOIP_E2E_DIR (a folder for the Wine prefix), the right to listen on
// port 80, Wine, haproxy, a PostgreSQL test cluster (scripts/pg-test-cluster; without it the
// balanced case is skipped), and a private network namespace. scripts/test provides all of
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "../dns/knot_server.h"
#include "balancer.h"
#include "board_process.h"
#include "e2e/wine_session.h"
#include "hook_file.h"
#include "pg_database.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using e2e::Lines;
using e2e::ReadFile;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kInstalledPath[] = "C:\\Program Files\\Venko Apps\\ip.exe";
const char kSettingsKey[] = "HKLM\\Software\\Venko Apps\\ip";
constexpr std::int64_t kGraceMs = 5000;
constexpr std::int64_t kIntervalMs = 60000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-01-02T03:04:05Z" -> ms since the epoch.
std::int64_t ParseRfc3339(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

class BoardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ip_exe_ = Env("VENKOIP_IP_EXE");
    controller_ = Env("VENKOIP_CONTROLLER_EXE");
    std::string dir = Env("VENKOIP_E2E_DIR");
    ASSERT_FALSE(ip_exe_.empty() || controller_.empty() || dir.empty())
        << "set VENKOIP_IP_EXE, VENKOIP_CONTROLLER_EXE and VENKOIP_E2E_DIR";
    session_ = std::make_unique<e2e::WineSession>(dir);
    session_->Start();
    auto folder = session_->DriveC("Program Files/Venko Apps");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ip_exe_, folder + "/ip.exe",
                               std::filesystem::copy_options::overwrite_existing);
    for (auto [name, value] : {std::pair{"siteID", "e2e site"}, {"host", "127.0.0.1"}, {"interval", "1"}}) {
      auto added = Wine({"reg", "add", kSettingsKey, "/v", name, "/t", "REG_SZ", "/d", value, "/f"});
      ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    auto installed = Wine({kInstalledPath, "/INSTALL", "/SILENT"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }

  void TearDown() override {
    if (!session_) return;
    Controller({"?control", "1", "?wait", "1", Ms(30)});
    Wine({kInstalledPath, "/UNINSTALL", "/SILENT"});
    session_->Stop();
  }

  e2e::CommandResult Wine(std::vector<std::string> args) { return session_->Wine(args, e2e::Scaled(120)); }
  e2e::CommandResult Controller(std::vector<std::string> actions) {
    actions.insert(actions.begin(), controller_);
    return Wine(actions);
  }
  // Starts the service through the service control manager; whether it reached running.
  bool StartService() {
    return Controller({"start", "wait", "4", Ms(30)}).out.find("wait ok") != std::string::npos;
  }
  // Stops it; whether it reached stopped.
  bool StopService() { return Controller({"control", "1", "wait", "1", Ms(30)}).exit_code == 0; }
  static std::string Ms(int s) { return std::to_string(e2e::Scaled(s) * 1000); }

  std::string ip_exe_, controller_;
  std::unique_ptr<e2e::WineSession> session_;
};

// The hook: appends one line per event with its argument and environment.
std::string WriteDetailedHook(const std::string& dir, const std::string& record) {
  std::string path = dir + "/hook";
  std::ofstream(path) << "#!/bin/sh\n"
                         "echo \"$1 $VENKOIP_EVENT $2 $VENKOIP_SITE_KEY $VENKOIP_STATE $VENKOIP_ADDRESS "
                         "$VENKOIP_TIME\" >> '" + record + "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Polls the board until `site_key` is in `state`; the site's JSON (null on timeout).
json WaitForState(std::uint16_t board_port, const std::string& key, const std::string& state,
                  milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto body = BoardGet(board_port, "/api/sites/" + key)) {
      json site = json::parse(*body);
      if (site["state"] == state) return site;
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  return nullptr;
}

// Waits until the hook's record holds `count` lines.
std::vector<std::string> WaitForHookLines(const std::string& record, std::size_t count, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = Lines(ReadFile(record));
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

TEST_F(BoardEndToEnd, UpThenLateThenDownThenUpAgain) {
  TempDir dir;
  const std::string record = dir.path() + "/events";
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--grace", std::to_string(kGraceMs / 1000), "--on-event", WriteDetailedHook(dir.path(), record)},
                     80);
  const std::string key = "e2e%20site";

  ASSERT_TRUE(StartService());
  json up = WaitForState(board.board_port(), key, "up", Scaled(seconds(60)));
  ASSERT_FALSE(up.is_null()) << board.Stderr();
  EXPECT_EQ(up["site"], "e2e site");
  EXPECT_EQ(up["interval"], 1);
  EXPECT_EQ(up["address"], "127.0.0.1");

  ASSERT_TRUE(StopService());
  // The last report the board got (the service may have sent one more before stopping).
  json last = json::parse(BoardGet(board.board_port(), "/api/sites/" + key).value_or("{}"));
  const std::int64_t last_report = ParseRfc3339(last["last_report"]);
  const std::int64_t late_at = last_report + kIntervalMs + kGraceMs;
  const std::int64_t down_at = late_at + kIntervalMs;
  EXPECT_TRUE(Lines(ReadFile(record)).empty());

  // Late at the expected time plus the grace, and not before.
  auto late_lines = WaitForHookLines(record, 1, milliseconds(late_at - NowMs()) + Scaled(seconds(20)));
  ASSERT_EQ(late_lines.size(), 1u);
  EXPECT_GE(NowMs(), late_at);
  EXPECT_EQ(late_lines[0].rfind("late late " + key + " " + key + " late 127.0.0.1 ", 0), 0u) << late_lines[0];
  EXPECT_NEAR(ParseRfc3339(late_lines[0].substr(late_lines[0].rfind(' ') + 1)), late_at, 1000);
  EXPECT_EQ(json::parse(*BoardGet(board.board_port(), "/api/sites/" + key))["state"], "late");

  // Down one interval later.
  auto down_lines = WaitForHookLines(record, 2, milliseconds(down_at - NowMs()) + Scaled(seconds(20)));
  ASSERT_EQ(down_lines.size(), 2u);
  EXPECT_GE(NowMs(), down_at);
  EXPECT_EQ(down_lines[1].rfind("down down " + key + " " + key + " down 127.0.0.1 ", 0), 0u) << down_lines[1];
  EXPECT_NEAR(ParseRfc3339(down_lines[1].substr(down_lines[1].rfind(' ') + 1)), down_at, 1000);

  // The service runs again: its first report makes the site up again.
  ASSERT_TRUE(StartService());
  json again = WaitForState(board.board_port(), key, "up", Scaled(seconds(60)));
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["reports"].get<int>(), last["reports"].get<int>() + 1);
  auto up_lines = WaitForHookLines(record, 3, Scaled(seconds(20)));
  ASSERT_EQ(up_lines.size(), 3u);
  EXPECT_EQ(up_lines[2].rfind("up up " + key + " " + key + " up 127.0.0.1 ", 0), 0u) << up_lines[2];

  // Exactly once each: nothing more arrives, also not when the board stops.
  StopService();
  EXPECT_EQ(board.Terminate(), 0);
  EXPECT_EQ(Lines(ReadFile(record)).size(), 3u) << ReadFile(record);
}

// The board publishing in DNS: the service's first report puts its site's name in the zone of
// a real knotd, at the address the service connected from.
TEST_F(BoardEndToEnd, TheSitesNameResolvesToTheAddressTheServiceReportedFrom) {
  if (!KnotServer::Installed()) GTEST_SKIP() << "no knotd and kdig (knot, knot-dnsutils)";
  const std::string secret = "5BO6hUgBqXoPIy/pNSkwL3I7+LWEsevLPCFO/6uRH4o=";
  KnotServer knot("sites.example.net",
                  "key:\n  - id: board-key\n    algorithm: hmac-sha256\n    secret: " + secret + "\n");
  ASSERT_TRUE(knot.ok()) << knot.Log();
  TempDir dir;
  std::ofstream(dir.path() + "/dns.key") << "key \"board-key\" {\n\talgorithm hmac-sha256;\n\tsecret \""
                                         << secret << "\";\n};\n";
  std::ofstream(dir.path() + "/dns.yml") << "server: 127.0.0.1:" << knot.port()
                                         << "\nzone: sites.example.net.\nkey_file: dns.key\n";
  auto renamed = Wine({"reg", "add", kSettingsKey, "/v", "siteID", "/t", "REG_SZ", "/d", "Shop-Berlin", "/f"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  BoardProcess board(dir.path() + "/board.sqlite", {"--dns-config", dir.path() + "/dns.yml"}, 80);

  ASSERT_TRUE(StartService());
  json up = WaitForState(board.board_port(), "Shop-Berlin", "up", Scaled(seconds(60)));
  ASSERT_FALSE(up.is_null()) << board.Stderr();
  const std::string address = up.value("address", "");
  EXPECT_EQ(address, "127.0.0.1");
  std::string resolved;
  EXPECT_TRUE(WaitFor([&] {
    resolved = knot.Lookup("shop-berlin.sites.example.net", "A");
    return resolved == address;
  }, Scaled(seconds(30)))) << resolved << board.Stderr() << knot.Log();
  StopService();
  EXPECT_EQ(board.Terminate(), 0);
}

// A second machine with the same identifier: reports from 127.0.0.2 to port 80 every 20 s
// until stopped.
class SecondSender {
 public:
  explicit SecondSender(const std::string& site_query)
      : thread_([this, site_query] { Run(site_query); }) {}
  ~SecondSender() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // When its last report was sent (ms since the epoch); how many were not answered 200.
  std::int64_t last_sent() const { return last_sent_; }
  int refused() const { return refused_; }

 private:
  void Run(const std::string& site_query) {
    std::unique_lock<std::mutex> lock(mutex_);
    do {
      lock.unlock();
      const std::int64_t at = NowMs();
      const int status = Exchange(80, ReportRequest(site_query, 1, true), seconds(10), "127.0.0.2").status;
      lock.lock();
      last_sent_ = at;
      refused_ += status != 200;
    } while (!wake_.wait_for(lock, seconds(20), [this] { return stop_; }));
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::int64_t last_sent_ = 0;
  int refused_ = 0;
  std::thread thread_;  // last: starts once the fields above exist
};

// Polls the board until the site's "conflict" is present (or absent); the site's JSON (null
// on timeout).
json WaitForConflict(std::uint16_t board_port, const std::string& key, bool present,
                     milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto body = BoardGet(board_port, "/api/sites/" + key)) {
      json site = json::parse(*body);
      if (site.contains("conflict") == present) return site;
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  return nullptr;
}

// The first line of the hook's record that starts with `prefix`, waiting for it ("" on
// timeout).
std::string WaitForHookLine(const std::string& record, const std::string& prefix, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const std::string& line : Lines(ReadFile(record))) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(milliseconds(100));
  }
}

TEST_F(BoardEndToEnd, ASecondSenderWithTheSameIdentifierIsAConflictUntilItStops) {
  TempDir dir;
  const std::string record = dir.path() + "/events";
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--grace", std::to_string(kGraceMs / 1000), "--on-event", WriteDetailedHook(dir.path(), record)},
                     80);
  const std::string key = "e2e%20site";
  ASSERT_TRUE(StartService());
  ASSERT_FALSE(WaitForState(board.board_port(), key, "up", Scaled(seconds(60))).is_null()) << board.Stderr();

  // The service's next report follows the second sender's within half an interval.
  SecondSender second(key);
  json conflict = WaitForConflict(board.board_port(), key, true, Scaled(seconds(100)));
  ASSERT_FALSE(conflict.is_null()) << board.Stderr();
  std::vector<std::string> addresses = conflict["conflict"]["addresses"];
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  const std::string entered = WaitForHookLine(record, "conflict conflict " + key + " ", Scaled(seconds(20)));
  EXPECT_NE(entered.find(" up 127.0.0."), std::string::npos) << ReadFile(record);

  // Once the second has been silent for the interval and the grace, the service's next
  // report ends the conflict.
  second.Stop();
  EXPECT_EQ(second.refused(), 0);
  const std::int64_t silent_from = second.last_sent();
  json alone = WaitForConflict(board.board_port(), key, false, Scaled(seconds(150)));
  ASSERT_FALSE(alone.is_null()) << ReadFile(record);
  EXPECT_GE(NowMs(), silent_from + kIntervalMs + kGraceMs);
  EXPECT_EQ(alone["address"], "127.0.0.1");
  EXPECT_NE(WaitForHookLine(record, "conflict_end conflict_end " + key + " " + key + " up 127.0.0.1 ",
                            Scaled(seconds(20))),
            "")
      << ReadFile(record);
  EXPECT_EQ(board.Terminate(), 0);
}

// haproxy on the service's port 80, round robin over two boards, each checked on its health
// path. It connects to them from 127.0.0.3, the one address the boards trust, and names the
// client in a version 2 PROXY header, so the service's own address (127.0.0.1) can reach a
// board only through that header.
constexpr const char* kTwoBoards = R"(frontend reports
    bind 127.0.0.1:80
    default_backend boards

backend boards
    balance roundrobin
    server a 127.0.0.1:@A@ send-proxy-v2 source 127.0.0.3
    server b 127.0.0.1:@B@ send-proxy-v2 source 127.0.0.3
)";

// Every event a hook was handed, by id: an id handed twice stands twice.
std::multimap<std::int64_t, Delivered> Handed(const std::string& lines) {
  std::multimap<std::int64_t, Delivered> by_id;
  for (const Delivered& d : ReadDelivered(lines)) by_id.emplace(std::stoll(d.id), d);
  return by_id;
}

// Both boards serve, and the balancer spreads the service's reports over them; the test
// never asks which board answered or judged.
TEST_F(BoardEndToEnd, ThroughTheBalancerTwoBoardsOnOneDatabaseRecordAndDeliverEachTransitionOnce) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  TempDir dir;
  Database database(*cluster, "balanced_e2e");
  // Boards run by root give up their capabilities once their ports are bound; a connection
  // they open after that must still find the cluster's socket.
  ASSERT_TRUE(OpenSocketFolder());
  const std::string lines_a = dir.path() + "/a.txt";
  const std::string lines_b = dir.path() + "/b.txt";
  auto options = [](const std::string& hook) {
    return std::vector<std::string>{"--grace", std::to_string(kGraceMs / 1000), "--trusted-proxy",
                                    "127.0.0.3/32", "--on-event", hook};
  };
  BoardProcess a(database.uri(), options(WriteHook(dir, "hook-a", lines_a)));
  BoardProcess b(database.uri(), options(WriteHook(dir, "hook-b", lines_b)));
  Balancer balancer(dir.path(),
                    Replace(Replace(kTwoBoards, "@A@", std::to_string(a.reports_port())), "@B@",
                            std::to_string(b.reports_port())));
  ASSERT_TRUE(WaitFor(
      [&] {
        int up = 0;
        for (const auto& [server, status] : balancer.ServerStatus()) up += status == "UP";
        return up == 2;
      },
      Scaled(seconds(20))))
      << balancer.Admin("show stat") << balancer.Log();

  // The site appears with the address the service connected from; the balancer's is nowhere.
  const std::string site = "convert_to('e2e site', 'UTF8')";
  const std::string key = "e2e%20site";
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitFor(
      [&] { return database.QueryInt("SELECT count(*) FROM sites WHERE id = " + site) == 1; },
      Scaled(seconds(60))))
      << a.Stderr() << b.Stderr() << balancer.Log();
  EXPECT_EQ(database.Query("SELECT address FROM addresses WHERE site_id = " + site),
            (std::vector<std::vector<std::string>>{{"127.0.0.1"}}));

  ASSERT_TRUE(StopService());
  const std::int64_t late_at = database.QueryInt("SELECT last_report FROM sites WHERE id = " + site) +
                                kIntervalMs + kGraceMs;
  const std::int64_t down_at = late_at + kIntervalMs;
  // Handed to both boards' hooks, whichever board judged it.
  auto handed = [&](const std::string& kind) {
    for (const std::string& lines : {lines_a, lines_b}) {
      bool found = false;
      for (const auto& [id, d] : Handed(lines)) found = found || (d.site == key && d.event == kind);
      if (!found) return false;
    }
    return true;
  };
  // Late and then down, each handed over at its time and not before.
  ASSERT_TRUE(WaitFor([&] { return handed("late"); },
                      milliseconds(late_at - NowMs()) + Scaled(seconds(20))))
      << ReadFile(lines_a) << ReadFile(lines_b);
  EXPECT_GE(NowMs(), late_at);
  ASSERT_TRUE(WaitFor([&] { return handed("down"); },
                      milliseconds(down_at - NowMs()) + Scaled(seconds(20))))
      << ReadFile(lines_a) << ReadFile(lines_b);
  EXPECT_GE(NowMs(), down_at);
  // Up again with the first report of the service started again.
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitFor([&] { return handed("up"); }, Scaled(seconds(60))))
      << ReadFile(lines_a) << ReadFile(lines_b);
  ASSERT_TRUE(StopService());
  EXPECT_EQ(b.Terminate(), 0) << b.Stderr();
  EXPECT_EQ(a.Terminate(), 0) << a.Stderr();

  // One row per transition, at the times the rules give, from the service's address; and
  // each hook was handed exactly those, each once, also as the boards stopped.
  const auto rows = database.Query("SELECT id, kind, time, address FROM events WHERE site_id = " +
                                   site + " ORDER BY id");
  std::vector<std::string> kinds, committed;
  for (const auto& row : rows) {
    kinds.push_back(row[1]);
    committed.push_back(row[0] + " " + row[1]);
    EXPECT_EQ(row[3], "127.0.0.1") << row[1];
  }
  ASSERT_EQ(kinds, (std::vector<std::string>{"late", "down", "up"}));
  EXPECT_EQ(std::stoll(rows[0][2]), late_at);
  EXPECT_EQ(std::stoll(rows[1][2]), down_at);
  for (const std::string& lines : {lines_a, lines_b}) {
    std::set<std::int64_t> distinct;
    std::vector<std::string> delivered;
    for (const auto& [id, d] : Handed(lines)) {
      EXPECT_TRUE(distinct.insert(id).second) << "event " << id << " handed over twice";
      if (d.site == key) delivered.push_back(d.id + " " + d.event);
    }
    EXPECT_EQ(delivered, committed) << lines << ":\n" << ReadFile(lines);
  }
}

}  // namespace
}  // namespace venkoip::board::test
