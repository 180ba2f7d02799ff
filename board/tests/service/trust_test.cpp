// Whether the board's alerts can be trusted, on the real binary: a restart long after every
// site's deadline blames no site; every event committed reaches the hook after a SIGKILL,
// with the id it was committed with; a late goes ahead of a flood of other events; a huge
// interval is judged at the cap and does not keep the board from stopping; one board per
// database; pruning a large old log leaves the answers prompt.
//
// The tests read and seed the board's database file through SQLite beside the board, as an
// operator's backup or a look with the sqlite3 shell would: the board's lock keeps other
// boards out, not readers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "board_process.h"
#include "hook_file.h"
#include "store_file.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayMs = 86400LL * 1000;

// The board's rendering of a time: whole seconds, rounded down, UTC.
std::string Rfc3339(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::int64_t ParseRfc3339(const std::string& text) {
  std::tm utc{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc) == nullptr) return -1;
  return static_cast<std::int64_t>(::timegm(&utc));
}

// A site's identifier as the store keys it (the bytes, as a blob).
std::string SiteId(const std::string& name) { return "CAST('" + name + "' AS BLOB)"; }

// How many of the hook's lines are this event of this site.
std::size_t CountDelivered(const std::string& lines, const std::string& event,
                           const std::string& site) {
  std::size_t count = 0;
  for (const Delivered& d : ReadDelivered(lines)) count += d.event == event && d.site == site;
  return count;
}

// Whether a copy of the hook `path` is running (a hook a killed board started goes on).
bool HookRunning(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(path) != std::string::npos) found = true;
  }
  if (proc) ::closedir(proc);
  return found;
}

TEST(Trust, ARestartPastEveryDeadlineBlamesNoSiteAndJudgesThemFromTheReturn) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  constexpr int kSites = 1000;
  const std::vector<std::string> quick = {"--grace", "1", "--sender-rate", "0",
                                          "--new-sites-per-hour", "100000"};
  {
    BoardProcess board(db, quick);
    std::atomic<int> stored{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        for (int i = t; i < kSites; i += 4) {
          stored += Exchange(board.reports_port(),
                             ReportRequest("storm-" + std::to_string(i), 1, true),
                             Scaled(seconds(20)))
                        .status == 200;
        }
      });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(stored, kSites);
    ASSERT_EQ(board.Terminate(), 0);
  }
  // As if all of it had happened 150 s earlier: the board has been away for 150 s, and every
  // site's next report (1 minute, 1 s of grace) fell due while it was.
  Query(db,
        "UPDATE sites SET first_seen = first_seen - 150000, last_report = last_report - 150000;"
        "UPDATE reports SET time = time - 150000;"
        "UPDATE addresses SET first_seen = first_seen - 150000, last_seen = last_seen - 150000;"
        "UPDATE board_heartbeats SET heartbeat = heartbeat - 150000;");
  const std::int64_t heartbeat = QueryInt(db, "SELECT max(heartbeat) FROM board_heartbeats");
  ASSERT_GT(heartbeat, 0);
  ASSERT_EQ(QueryInt(db, "SELECT count(*) FROM sites WHERE last_report + 61000 > " +
                             std::to_string(WallMs())),
            0);

  const std::string lines = dir.path() + "/events.txt";
  std::vector<std::string> options = quick;
  options.insert(options.end(), {"--on-event", WriteHook(dir, "hook", lines, "0")});
  BoardProcess board(db, options);

  // The gap is one event, and it reaches the hook; no site's does.
  ASSERT_TRUE(WaitFor([&] { return !ReadDelivered(lines).empty(); }, Scaled(seconds(20))));
  EXPECT_EQ(Query(db, "SELECT kind, count(*) FROM events GROUP BY kind"),
            (std::vector<Row>{{"board", "1"}}));
  const std::vector<Row> gap =
      Query(db, "SELECT id, previous_value, value FROM events WHERE kind = 'board'");
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(std::stoll(gap[0][1]), heartbeat);
  const std::int64_t back_at = std::stoll(gap[0][2]);
  const std::int64_t judged_from = back_at + 60'000 + 1'000;
  {
    std::vector<Delivered> delivered = ReadDelivered(lines);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].id, gap[0][0]);
    EXPECT_EQ(delivered[0].event, "board");
    EXPECT_EQ(delivered[0].site, "");
  }

  // Every site is up, and judged again from the board's return: late no earlier than
  // return + interval + grace.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM sites WHERE state = 'up' AND hold_until = " +
                             std::to_string(judged_from)),
            kSites);
  const json sites = AllSites(board.board_port());
  ASSERT_EQ(sites.size(), static_cast<std::size_t>(kSites));
  for (const json& site : sites) {
    ASSERT_EQ(site["state"], "up") << site.dump();
    ASSERT_EQ(site.value("judged_from", ""), Rfc3339(judged_from)) << site.dump();
  }

  // They all turn late then, in one pass: one summary reaches the hook, not a late per site.
  const milliseconds until_late(judged_from - WallMs());
  ASSERT_TRUE(WaitFor(
      [&] { return QueryInt(db, "SELECT count(*) FROM events WHERE kind = 'late'") == kSites; },
      until_late + Scaled(seconds(30))));
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM events WHERE kind = 'late' AND time = " +
                             std::to_string(judged_from)),
            kSites);
  EXPECT_TRUE(WaitFor([&] { return CountDelivered(lines, "summary", "") == 1; },
                      Scaled(seconds(20))));
  auto one = json::parse(BoardGet(board.board_port(), "/api/sites/storm-7").value_or("{}"));
  EXPECT_EQ(one["state"], "late") << one.dump();
  EXPECT_EQ(board.Terminate(), 0);
  for (const Delivered& d : ReadDelivered(lines)) {
    EXPECT_TRUE(d.event == "board" || d.event == "summary") << d.id << " " << d.event << " " << d.site;
  }
}

TEST(Trust, EveryCommittedEventReachesTheHookAfterASigkillWithTheSameId) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  const std::string lines = dir.path() + "/events.txt";
  const std::string hook = WriteHook(dir, "hook", lines, "0.2");
  const std::vector<std::string> options = {"--on-event", hook, "--sender-rate", "0"};
  constexpr int kSites = 20;
  auto name = [](int s) { return "moved-" + std::to_string(s); };
  {
    BoardProcess board(db, options);
    const auto port = board.reports_port();
    const auto wait = Scaled(seconds(10));
    for (int s = 0; s < kSites; ++s) {
      ASSERT_EQ(Exchange(port, ReportRequest(name(s), 5), wait, "127.0.0.2").status, 200);
    }
    // Each site moves to another address with another interval: two events a site (an
    // address and an interval event), 0.4 s of hook time.
    for (int s = 0; s < kSites; ++s) {
      ASSERT_EQ(Exchange(port, ReportRequest(name(s), 6), wait, "127.0.0.3").status, 200);
    }
    // Killed once the hook has taken a few events, with most still to go.
    ASSERT_TRUE(WaitFor([&] { return ReadDelivered(lines).size() >= 3; }, Scaled(seconds(30))));
    board.Kill();
  }
  // A hook the board started goes on after the board is killed; it ends by itself.
  ASSERT_TRUE(WaitFor([&] { return !HookRunning(hook); }, Scaled(seconds(20))));

  std::map<std::string, std::pair<std::string, std::string>> committed;  // id: event, site
  for (const Row& row : Query(db, "SELECT id, kind, site_id FROM events ORDER BY id")) {
    committed[row[0]] = {row[1], row[2]};
  }
  ASSERT_EQ(committed.size(), static_cast<std::size_t>(2 * kSites));
  const std::size_t before_restart = ReadDelivered(lines).size();
  ASSERT_LT(before_restart, committed.size()) << "the hook had nothing left when killed";

  BoardProcess board(db, options);
  auto all_delivered = [&] {
    std::set<std::string> ids;
    for (const Delivered& d : ReadDelivered(lines)) ids.insert(d.id);
    for (const auto& [id, event] : committed) {
      if (!ids.count(id)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(all_delivered, Scaled(seconds(60))));
  EXPECT_EQ(board.Terminate(), 0);

  // Each delivery names the event committed under its id; the only other event is the
  // restart's own gap. An event delivered again carries the same id.
  std::map<std::string, int> times;
  for (const Delivered& d : ReadDelivered(lines)) {
    ++times[d.id];
    auto it = committed.find(d.id);
    if (it == committed.end()) {
      EXPECT_EQ(d.event, "board") << d.id;
      continue;
    }
    EXPECT_EQ(d.event, it->second.first) << d.id;
    EXPECT_EQ(d.site, it->second.second) << d.id;
  }
  std::size_t again = 0;
  for (const auto& [id, count] : times) again += count > 1;
  // The kill came while the hook was taking an event (and the board had not yet recorded
  // that it took the ones before), so some are delivered twice.
  EXPECT_GE(again, 1u) << before_restart << " delivered before the kill";
}

TEST(Trust, ALateIsDeliveredAheadOfAFloodOfOtherEvents) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  const std::string lines = dir.path() + "/events.txt";
  const std::vector<std::string> open_doors = {"--sender-rate", "0", "--new-sites-per-hour",
                                               "100000"};
  // Sites that will each move once: an address and an interval event apiece, two minutes of
  // work for a hook of 50 ms, so the hook has a backlog when the late comes.
  constexpr int kMoving = 1200;
  auto moving = [](int s) { return "moving-" + std::to_string(s); };
  {
    BoardProcess board(db, open_doors);
    const auto wait = Scaled(seconds(10));
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("due-soon", 1), wait).status, 200);
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("flooded", 5), wait, "127.0.0.2").status,
              200);
    for (int s = 0; s < kMoving; ++s) {
      ASSERT_EQ(Exchange(board.reports_port(), ReportRequest(moving(s), 5, true), wait,
                         "127.0.0.2")
                    .status,
                200);
    }
    ASSERT_EQ(board.Terminate(), 0);
  }
  // due-soon last reported 46 s ago: with a 1-minute interval and 1 s of grace, it is late
  // 15 s from now (not within the restart's gap, so not held).
  const std::int64_t seeded = WallMs();
  const std::int64_t late_at = seeded + 15'000;
  Query(db, "UPDATE sites SET first_seen = " + std::to_string(seeded - 46'000) +
                ", last_report = " + std::to_string(seeded - 46'000) + " WHERE id = " +
                SiteId("due-soon"));

  std::vector<std::string> options = open_doors;
  options.insert(options.end(), {"--on-event", WriteHook(dir, "hook", lines, "0.05"), "--grace", "1"});
  BoardProcess board(db, options);
  // A flood of reports for one site from two addresses in turn (each client keeps a
  // connection from each, so the flood is not bounded by the loopback's free ports), while
  // the other sites move.
  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  std::atomic<long> refused{0};
  auto report = [&](std::unique_ptr<Connection>& c, const char* from, const std::string& site,
                    int interval) {
    if (!c) c = std::make_unique<Connection>(board.reports_port(), from);
    Answer answer;
    if (c->Send(ReportRequest(site, interval))) answer = c->Read(Scaled(seconds(20)));
    ++(answer.status == 200 ? answered : refused);
    if (answer.status != 200 || answer.closed) c.reset();
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      const char* from[2] = {"127.0.0.2", "127.0.0.3"};
      std::unique_ptr<Connection> connections[2];
      for (int i = 0; !done; ++i) report(connections[i % 2], from[i % 2], "flooded", 5);
    });
  }
  clients.emplace_back([&] {
    std::unique_ptr<Connection> connection;
    for (int s = 0; s < kMoving && !done; ++s) report(connection, "127.0.0.3", moving(s), 6);
  });
  auto others_delivered = [&] {
    std::size_t count = 0;
    for (const Delivered& d : ReadDelivered(lines)) count += d.event == "address" || d.event == "interval";
    return count;
  };
  const bool late_delivered =
      WaitFor([&] { return CountDelivered(lines, "late", "due-soon") == 1; },
              milliseconds(late_at - WallMs()) + Scaled(seconds(30)));
  const std::size_t delivered_with_late = others_delivered();
  done = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(late_delivered);
  EXPECT_EQ(refused, 0);
  EXPECT_GT(answered, kMoving);
  EXPECT_EQ(QueryInt(db, "SELECT time FROM events WHERE kind = 'late'"), late_at);
  // It went ahead of the events committed before it.
  const std::int64_t committed_before = QueryInt(
      db, "SELECT count(*) FROM events WHERE kind IN ('address', 'interval') AND id < "
          "(SELECT id FROM events WHERE kind = 'late')");
  EXPECT_LT(static_cast<std::int64_t>(delivered_with_late), committed_before);
  // Those are deferred, not dropped: the hook goes on taking them.
  const std::size_t after_flood = others_delivered();
  EXPECT_TRUE(WaitFor([&] { return others_delivered() >= after_flood + 20; }, Scaled(seconds(20))))
      << after_flood << " address and interval events delivered, "
      << QueryInt(db, "SELECT count(*) FROM outbox") << " waiting";
  EXPECT_EQ(board.Terminate(), 0);
}

TEST(Trust, AnIntervalOfTwoBillionMinutesIsJudgedAtTheCapAndTheBoardStillStops) {
  TempDir dir;
  BoardProcess board(dir.path() + "/board.sqlite", {});
  const auto wait = Scaled(seconds(10));
  // A new site, and a known one that then announces the same.
  ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("far", 2147483647), wait).status, 200);
  ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("known", 5), wait).status, 200);
  ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("known", 2147483647), wait).status, 200);
  for (const char* key : {"far", "known"}) {
    auto site = json::parse(BoardGet(board.board_port(), std::string("/api/sites/") + key)
                                .value_or("{}"));
    EXPECT_EQ(site["interval"], 2147483647) << site.dump();
    EXPECT_EQ(site["judged_interval"], 10080) << site.dump();  // a week, the default cap
    EXPECT_EQ(site["state"], "up") << site.dump();
    EXPECT_EQ(ParseRfc3339(site.value("next_expected", "")) -
                  ParseRfc3339(site.value("last_report", "")),
              7 * 86400)
        << site.dump();
  }
  const auto start = Clock::now();
  EXPECT_EQ(board.Terminate(), 0);
  EXPECT_LE(Clock::now() - start, Scaled(seconds(5)));
}

TEST(Trust, ASecondBoardAndForgetAreRefusedWhileABoardHoldsTheDatabase) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  const std::string in_use = "the database " + db + " is in use by another running board";
  BoardProcess first(db, {});
  ASSERT_EQ(Exchange(first.reports_port(), ReportRequest("kept", 5), Scaled(seconds(10))).status,
            200);

  RunResult second =
      RunBounded({"--db", db, "--reports", "127.0.0.1:" + std::to_string(FreePort()), "--board",
                  "127.0.0.1:" + std::to_string(FreePort())},
                 dir.path() + "/second.out", Scaled(seconds(20)));
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find(in_use), std::string::npos) << second.output;

  RunResult forget = RunBoard({"forget", "kept", "--db", db});
  EXPECT_NE(forget.exit_code, 0) << forget.output;
  EXPECT_NE(forget.output.find(in_use), std::string::npos) << forget.output;
  EXPECT_TRUE(BoardGet(first.board_port(), "/api/sites/kept")) << "forgotten under the board";
  EXPECT_EQ(Exchange(first.reports_port(), ReportRequest("kept", 5), Scaled(seconds(10))).status,
            200);
  EXPECT_EQ(first.Terminate(), 0);

  // With the board stopped, the same command does it.
  forget = RunBoard({"forget", "kept", "--db", db});
  EXPECT_EQ(forget.exit_code, 0) << forget.output;
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM sites"), 0);
}

TEST(Trust, AReportIsAnsweredPromptlyWhileMillionsOfOldLogLinesArePruned) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  {
    BoardProcess board(db, {});
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("pruned", 5), Scaled(seconds(10))).status,
              200);
    ASSERT_EQ(board.Terminate(), 0);
  }
  // Three million log lines from 40 days ago, beyond the 30 days kept, in one transaction
  // (with a rollback journal: the board's write-ahead log would take every page twice).
  constexpr std::int64_t kOld = 3'000'000;
  const std::int64_t old = WallMs() - 40 * kDayMs;
  const auto seeding = Clock::now();
  Query(db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(kOld - 1) +
                ") INSERT INTO reports(site_id, time, address, interval_min) SELECT " +
                SiteId("pruned") + ", " + std::to_string(old) +
                " + i, '127.0.0.2', 5 FROM n; COMMIT; PRAGMA journal_mode = WAL;");
  const auto seeded = Clock::now();
  const std::string remaining_sql =
      "SELECT count(*) FROM reports WHERE time < " + std::to_string(old + kDayMs);
  ASSERT_EQ(QueryInt(db, remaining_sql), kOld);

  BoardProcess board(db, {"--keep-days", "30"});
  const auto started = Clock::now();
  milliseconds slowest{0};
  int answered_while_pruning = 0;
  std::int64_t remaining = kOld;
  while (remaining > 0 && Clock::now() - started < Scaled(seconds(300))) {
    const auto sent = Clock::now();
    const Answer answer =
        Exchange(board.reports_port(), ReportRequest("pruned", 5), Scaled(seconds(30)));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    ASSERT_EQ(answer.status, 200);
    slowest = std::max(slowest, took);
    remaining = QueryInt(db, remaining_sql);
    answered_while_pruning += remaining > 0;
    std::this_thread::sleep_for(milliseconds(100));  // a steady trickle, not a flood
  }
  const auto pruned = Clock::now();
  EXPECT_EQ(remaining, 0);
  EXPECT_GE(answered_while_pruning, 1);
  EXPECT_LE(slowest, Scaled(seconds(2)));
  EXPECT_EQ(board.Terminate(), 0);
  std::printf("seeded %lld old lines in %lld ms; pruned in %lld ms; %d reports answered "
              "meanwhile, the slowest in %lld ms\n",
              static_cast<long long>(kOld),
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(seeded - seeding).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(pruned - started).count()),
              answered_while_pruning, static_cast<long long>(slowest.count()));
}

}  // namespace
}  // namespace venkoip::board::test
