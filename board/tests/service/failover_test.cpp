// Two boards serving one PostgreSQL database at once under load: one killed mid-load, the
// other goes on answering, holds every report either answered 200 and judges a silent site
// on time, once; the killed one started again serves at once and fires nothing twice; a
// sender's new sites are counted across the boards. And
// the database's server stopped and started under a board that serves: 503s while it is
// down, never a 200, and the board serves again by itself once it is back. Needs a
// cluster (scripts/pg-test-cluster gives its URI in VENKOIP_TEST_PG_URI); skipped without.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "hook_file.h"
#include "pg_database.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Whether a copy of the hook `path` is running (a hook a killed board started goes on).
bool HookRunning(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (FileText(std::string("/proc/") + entry->d_name + "/cmdline").find(path) !=
        std::string::npos) {
      found = true;
    }
  }
  if (proc) ::closedir(proc);
  return found;
}

// Whether the process runs: it has not ended, not even as a child not yet reaped.
bool Alive(pid_t pid) {
  const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state != 'Z' && state != 'X';
}

Answer Health(std::uint16_t port) {
  return Exchange(port, "GET /healthz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n",
                  Scaled(seconds(10)));
}

// A site's identifier as the store keys it (its bytes).
std::string SiteId(const std::string& name) { return "convert_to('" + name + "', 'UTF8')"; }

// Per site, how many reports the database holds: the site's count, and its lines in the
// report log (each line one report and its repeats).
std::map<std::string, std::pair<std::int64_t, std::int64_t>> Stored(const Database& db) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> stored;
  for (const auto& row : db.Query("SELECT convert_from(id, 'UTF8'), reports FROM sites")) {
    stored[row[0]].first = std::stoll(row[1]);
  }
  for (const auto& row : db.Query("SELECT convert_from(site_id, 'UTF8'), "
                                  "count(*) + sum(repeats) FROM reports GROUP BY site_id")) {
    stored[row[0]].second = std::stoll(row[1]);
  }
  return stored;
}

// Every report answered 200 is in the database: no site missing, no site with fewer.
void ExpectStored(const Database& db, const std::map<std::string, long>& answered) {
  const auto stored = Stored(db);
  for (const auto& [site, count] : answered) {
    const auto it = stored.find(site);
    ASSERT_NE(it, stored.end()) << site << " answered 200 " << count << " times, not stored";
    EXPECT_GE(it->second.first, count) << site << ": the site's count";
    EXPECT_GE(it->second.second, count) << site << ": the report log";
  }
}

// Clients that report `sites` sites in turn on keep-alive connections as fast as answered,
// until Stop; each counts the reports answered 200, per site.
class Load {
 public:
  Load(std::uint16_t port, int sites, int clients) {
    for (int t = 0; t < clients; ++t) {
      threads_.emplace_back([this, port, sites, clients, t] {
        std::map<std::string, long> mine;
        std::unique_ptr<Connection> connection;
        for (int i = t; !stop_; i += clients) {
          const std::string site = "load-" + std::to_string(i % sites);
          if (!connection) connection = std::make_unique<Connection>(port);
          Answer answer;
          if (connection->Send(ReportRequest(site, 5))) {
            answer = connection->Read(Scaled(seconds(10)));
          }
          if (answer.status == 200) {
            ++mine[site];
            ++answered_;
          }
          if (answer.status != 200 || answer.closed) connection.reset();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [site, count] : mine) per_site_[site] += count;
      });
    }
  }
  ~Load() { Stop(); }

  long answered() const { return answered_; }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // The reports answered 200, per site (after Stop).
  std::map<std::string, long> per_site() const { return per_site_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::mutex mutex_;
  std::map<std::string, long> per_site_;
  std::vector<std::thread> threads_;
};

TEST(Failover, TheOtherBoardServesEveryReportAnsweredAndJudgesASilentSiteOnceOnTime) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  TempDir dir;
  Database database(*cluster, "failover");
  const std::string lines_a = dir.path() + "/a.txt";
  const std::string lines_b = dir.path() + "/b.txt";
  const std::string hook_a = WriteHook(dir, "hook-a", lines_a);
  const std::string hook_b = WriteHook(dir, "hook-b", lines_b);
  // No grace, so that the silent site's late falls within the test: a minute after its report.
  constexpr std::int64_t kIntervalMs = 60'000;
  auto options = [](const std::string& hook) {
    return std::vector<std::string>{"--grace", "0", "--sender-rate", "0", "--new-sites-per-hour",
                                    "100000", "--on-event", hook};
  };
  const auto wait = Scaled(seconds(10));

  auto a = std::make_unique<BoardProcess>(database.uri(), options(hook_a));
  BoardProcess b(database.uri(), options(hook_b));
  // "quiet" reports once to the first board, with an interval of a minute, and then never
  // again: the second board knows it only from the database.
  ASSERT_EQ(Exchange(a->reports_port(), ReportRequest("quiet", 1, true), wait).status, 200);
  const std::int64_t late_at =
      database.QueryInt("SELECT last_report FROM sites WHERE id = " + SiteId("quiet")) +
      kIntervalMs;

  // The same 200 sites (of an interval of 5 minutes: none of them is due within the test)
  // from two clients on each board; the first board is killed while they send, and the
  // second goes on answering.
  constexpr int kSites = 200;
  std::map<std::string, long> answered;
  {
    Load on_a(a->reports_port(), kSites, 2);
    Load on_b(b.reports_port(), kSites, 2);
    ASSERT_TRUE(WaitFor([&] { return on_a.answered() >= 3 * kSites && on_b.answered() >= 3 * kSites; },
                        Scaled(seconds(60))))
        << on_a.answered() << " and " << on_b.answered() << " answered";
    a->Kill();
    const long at_kill = on_b.answered();
    EXPECT_TRUE(WaitFor([&] { return on_b.answered() >= at_kill + kSites; }, Scaled(seconds(20))))
        << "the second board stopped answering";
    on_a.Stop();
    on_b.Stop();
    answered = on_a.per_site();
    for (const auto& [site, count] : on_b.per_site()) answered[site] += count;
  }
  answered["quiet"] = 1;
  long total = 0;
  for (const auto& [site, count] : answered) total += count;

  // Every report either board answered 200 is in the database, and in the second board's
  // memory once it has followed.
  ExpectStored(database, answered);
  auto served_all = [&] {
    std::map<std::string, long> served;
    for (const json& site : AllSites(b.board_port())) {
      served[site.value("site", "")] = site.value("reports", 0L);
    }
    for (const auto& [site, count] : answered) {
      if (served[site] < count) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(served_all, Scaled(seconds(10))));
  // A board was listening all along: no gap.
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM events WHERE kind = 'board'"), 0);

  // "quiet" turns late at its deadline, not before, and promptly, judged by the second board.
  const std::string late_count = "SELECT count(*) FROM events WHERE kind = 'late' AND site_id = " +
                                 SiteId("quiet");
  ASSERT_TRUE(WaitFor([&] { return database.QueryInt(late_count) >= 1; },
                      milliseconds(std::max<std::int64_t>(late_at - WallMs(), 0)) +
                          Scaled(seconds(15))))
      << "late due at " << late_at << ", now " << WallMs();
  const std::int64_t seen_at = WallMs();
  EXPECT_GE(seen_at, late_at);
  EXPECT_LE(seen_at, late_at + Scaled(seconds(5)).count());
  const auto late = database.Query(
      "SELECT id, time FROM events WHERE kind = 'late' AND site_id = " + SiteId("quiet"));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(std::stoll(late[0][1]), late_at);
  const std::string late_id = late[0][0];

  // The second board's hook gets it, at least once, always with the id it was committed with.
  auto delivered_late = [](const std::string& lines) {
    std::set<std::string> ids;
    for (const Delivered& d : ReadDelivered(lines)) {
      if (d.event == "late" && d.site == "quiet") ids.insert(d.id);
    }
    return ids;
  };
  ASSERT_TRUE(WaitFor([&] { return !delivered_late(lines_b).empty(); }, Scaled(seconds(20))))
      << FileText(lines_b);
  EXPECT_EQ(delivered_late(lines_b), std::set<std::string>{late_id}) << FileText(lines_b);

  // The first board, started again once the hooks the killed one started are done, serves
  // at once, from the stored state: the time it was away is no gap (the second board
  // listened), and nothing it missed is judged or delivered again.
  ASSERT_TRUE(WaitFor([&] { return !HookRunning(hook_a); }, Scaled(seconds(20))));
  a = std::make_unique<BoardProcess>(database.uri(), options(hook_a));
  EXPECT_EQ(Exchange(a->reports_port(), ReportRequest("after", 5, true), wait).status, 200);
  const json quiet = json::parse(BoardGet(a->board_port(), "/api/sites/quiet").value_or("{}"));
  EXPECT_EQ(quiet.value("state", ""), "late") << quiet.dump();
  // Both boards follow each other's new sites.
  EXPECT_TRUE(WaitFor([&] { return BoardGet(b.board_port(), "/api/sites/after").has_value(); },
                      Scaled(seconds(10))));

  // Every event committed is taken from the outbox by a hook (a row the killed board held
  // waits for its lease to end); no transition twice.
  EXPECT_TRUE(WaitFor([&] { return database.QueryInt("SELECT count(*) FROM outbox") == 0; },
                      Scaled(seconds(120))))
      << database.QueryInt("SELECT count(*) FROM outbox") << " events left in the outbox";
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM (SELECT site_id, kind, time FROM events "
                              "GROUP BY site_id, kind, time HAVING count(*) > 1) AS twice"),
            0);
  EXPECT_EQ(database.QueryInt(late_count), 1);
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM events WHERE kind = 'board'"), 0);
  // The first board's hook hears the late too, once its board is back: the boards share
  // their hooks.
  EXPECT_TRUE(WaitFor([&] { return delivered_late(lines_a) == std::set<std::string>{late_id}; },
                      Scaled(seconds(20))))
      << FileText(lines_a);
  EXPECT_EQ(a->Terminate(), 0) << a->Stderr();
  EXPECT_EQ(b.Terminate(), 0) << b.Stderr();
  std::printf("%ld reports answered 200 by the two boards; quiet late at its deadline, judged "
              "by the board that lived\n",
              total);
}

// Boards on one database share their hooks: a hook that only one board has hears what the
// other commits (an interval change, a silence), each event once with its id, also what was
// committed while its own board was away.
TEST(Failover, AHookOfOneBoardHearsWhatEveryBoardCommits) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  TempDir dir;
  Database database(*cluster, "shared_hooks");
  const std::string lines = dir.path() + "/a.txt";
  const std::vector<std::string> common = {"--sender-rate", "0", "--new-sites-per-hour",
                                           "100000"};
  auto with_hook = common;
  with_hook.insert(with_hook.end(), {"--on-event", WriteHook(dir, "hook-a", lines)});
  auto a = std::make_unique<BoardProcess>(database.uri(), with_hook);
  BoardProcess b(database.uri(), common);  // no hook at all
  const auto wait = Scaled(seconds(10));

  auto committed = [&] {
    std::multiset<std::string> events;
    for (const auto& row : database.Query("SELECT id, kind FROM events")) {
      events.insert(row[0] + " " + row[1]);
    }
    return events;
  };
  auto heard = [&] {
    std::multiset<std::string> events;
    for (const Delivered& d : ReadDelivered(lines)) events.insert(d.id + " " + d.event);
    return events;
  };
  ASSERT_EQ(Exchange(b.reports_port(), ReportRequest("s", 5, true), wait).status, 200);
  ASSERT_EQ(Exchange(b.reports_port(), ReportRequest("s", 7, true), wait).status, 200);
  const std::string body = R"({"until":"2099-01-01T00:00:00Z","reason":"upgrade"})";
  ASSERT_EQ(Exchange(b.board_port(),
                     "POST /api/sites/s/silence HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                     wait)
                .status,
            200);
  ASSERT_EQ(database.QueryInt("SELECT count(*) FROM events"), 2) << "interval, silence";
  EXPECT_TRUE(WaitFor([&] { return heard() == committed(); }, Scaled(seconds(20))))
      << FileText(lines) << a->Stderr();

  // While the hook's board is away, the other board's events wait for the hook.
  ASSERT_EQ(a->Terminate(), 0) << a->Stderr();
  ASSERT_EQ(Exchange(b.reports_port(), ReportRequest("t", 5, true), wait).status, 200);
  ASSERT_EQ(Exchange(b.reports_port(), ReportRequest("t", 9, true), wait).status, 200);
  ASSERT_EQ(database.QueryInt("SELECT count(*) FROM events"), 3);
  a = std::make_unique<BoardProcess>(database.uri(), with_hook);
  EXPECT_TRUE(WaitFor([&] { return heard() == committed(); }, Scaled(seconds(20))))
      << FileText(lines) << a->Stderr();
  EXPECT_TRUE(WaitFor([&] { return database.QueryInt("SELECT count(*) FROM outbox") == 0; },
                      Scaled(seconds(20))));
  EXPECT_EQ(heard(), committed()) << "each event once";
  EXPECT_EQ(a->Terminate(), 0) << a->Stderr();
  EXPECT_EQ(b.Terminate(), 0) << b.Stderr();
}

// A sample without labels from the board's /metrics; -1 when it is not there.
long Metric(std::uint16_t board_port, const std::string& name) {
  const std::optional<std::string> text = BoardGet(board_port, "/metrics");
  std::istringstream lines(text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Two boards serving at once, sites reporting through each: one board judges every
// deadline, at its instant, and the other has nothing left to judge when its margin (5 s)
// has passed. Each site turns late once, and neither board's commit is overtaken.
TEST(Failover, OneOfTwoBoardsJudgesEveryDeadlineOnTimeAndNoCommitIsOvertaken) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  Database database(*cluster, "judging");
  // No grace: a site of a minute's interval is late a minute after its report.
  const std::vector<std::string> options{"--grace", "0", "--sender-rate", "0",
                                         "--new-sites-per-hour", "100000"};
  BoardProcess a(database.uri(), options);
  BoardProcess b(database.uri(), options);
  const auto wait = Scaled(seconds(10));
  const long a_judges = Metric(a.board_port(), "venkoip_board_judging");
  const long b_judges = Metric(b.board_port(), "venkoip_board_judging");
  EXPECT_EQ(std::set<long>({a_judges, b_judges}), std::set<long>({0, 1}))
      << "one board judges: " << a_judges << " and " << b_judges;
  const BoardProcess& other = a_judges == 1 ? b : a;

  constexpr int kPerBoard = 3;
  for (int i = 0; i < kPerBoard; ++i) {
    ASSERT_EQ(Exchange(a.reports_port(), ReportRequest("via-a-" + std::to_string(i), 1, true),
                       wait).status, 200);
    ASSERT_EQ(Exchange(b.reports_port(), ReportRequest("via-b-" + std::to_string(i), 1, true),
                       wait).status, 200);
  }
  const std::int64_t last_due =
      database.QueryInt("SELECT max(last_report) FROM sites") + 60'000;
  const std::string lates = "SELECT count(*) FROM events WHERE kind = 'late'";
  ASSERT_TRUE(WaitFor([&] { return database.QueryInt(lates) >= 2 * kPerBoard; },
                      milliseconds(std::max<std::int64_t>(last_due - WallMs(), 0)) +
                          Scaled(seconds(15))))
      << database.QueryInt(lates) << " lates; the last due at " << last_due << ", now "
      << WallMs();
  // Judged at the deadline, well before the other board's margin.
  EXPECT_LT(WallMs(), last_due + Scaled(seconds(4)).count());
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM events e JOIN sites s ON s.id = e.site_id "
                              "WHERE e.kind = 'late' AND e.time = s.last_report + 60000"),
            2 * kPerBoard);

  // Past the other board's margin, with every late followed into its memory: it judged
  // nothing, and no commit of either board was refused for the other's.
  auto followed = [&] {
    const json sites = AllSites(other.board_port());
    return sites.size() == static_cast<std::size_t>(2 * kPerBoard) &&
           std::all_of(sites.begin(), sites.end(),
                       [](const json& site) { return site.value("state", "") == "late"; });
  };
  EXPECT_TRUE(WaitFor([&] { return WallMs() > last_due + 7'000 && followed(); },
                      Scaled(seconds(30))));
  EXPECT_EQ(database.QueryInt(lates), 2 * kPerBoard);
  EXPECT_EQ(Metric(a.board_port(), "venkoip_board_store_conflicts_total"), 0);
  EXPECT_EQ(Metric(b.board_port(), "venkoip_board_store_conflicts_total"), 0);
  EXPECT_EQ(a.Terminate(), 0) << a.Stderr();
  EXPECT_EQ(b.Terminate(), 0) << b.Stderr();
}

// A sender's new sites per hour are counted across the boards that share the database: two
// created through the first board leave none for it on the second, once that one knows them.
TEST(Failover, ASendersNewSitesAreCountedAcrossBoards) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  Database database(*cluster, "limits");
  const std::vector<std::string> options{"--sender-rate", "0", "--new-sites-per-hour", "2"};
  BoardProcess a(database.uri(), options);
  BoardProcess b(database.uri(), options);
  const auto wait = Scaled(seconds(10));
  EXPECT_EQ(Exchange(a.reports_port(), ReportRequest("new-1", 5, true), wait).status, 200);
  EXPECT_EQ(Exchange(a.reports_port(), ReportRequest("new-2", 5, true), wait).status, 200);
  ASSERT_TRUE(WaitFor([&] { return BoardGet(b.board_port(), "/api/sites/new-2").has_value(); },
                      wait));
  const Answer refused = Exchange(b.reports_port(), ReportRequest("new-3", 5, true), wait);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body.substr(0, 13), "rate_limited:");
  EXPECT_EQ(Exchange(b.reports_port(), ReportRequest("new-1", 5, true), wait).status, 200)
      << "a known site is never refused";
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM sites"), 2);
}

// The test cluster's server, started again at the end however the test ends.
class ServerBack {
 public:
  ~ServerBack() {
    if (stopped) StartTestCluster();
  }
  bool stopped = false;
};

TEST(Failover, TheBoardAnswers503WhileTheDatabaseIsDownAndServesAgainOnceItIsBack) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster || !TestClusterControlled()) {
    GTEST_SKIP() << "no PostgreSQL test cluster to restart (scripts/pg-test-cluster)";
  }
  TempDir dir;
  Database database(*cluster, "restart");
  ASSERT_TRUE(OpenSocketFolder());
  BoardProcess board(database.uri(), {"--sender-rate", "0", "--new-sites-per-hour", "100000"});
  const std::uint16_t port = board.reports_port();

  // One client reports ten sites in turn, a report every 20 ms, each on its own connection.
  struct Outcome {
    Clock::time_point sent;
    Clock::time_point answered;
    std::string site;
    int status;
  };
  std::mutex mutex;
  std::vector<Outcome> outcomes;
  std::atomic<bool> stop{false};
  std::thread client([&] {
    for (int i = 0; !stop; ++i) {
      const std::string site = "steady-" + std::to_string(i % 10);
      const auto sent = Clock::now();
      const Answer answer = Exchange(port, ReportRequest(site, 5, true), Scaled(seconds(40)));
      {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back({sent, Clock::now(), site, answer.status});
      }
      std::this_thread::sleep_for(milliseconds(20));  // the pace of the client, not a wait
    }
  });
  auto count = [&](const std::function<bool(const Outcome&)>& which) {
    std::lock_guard<std::mutex> lock(mutex);
    long n = 0;
    for (const Outcome& o : outcomes) n += which(o);
    return n;
  };
  auto finish = [&] {
    stop = true;
    if (client.joinable()) client.join();
  };

  EXPECT_TRUE(WaitFor([&] { return count([](const Outcome& o) { return o.status == 200; }) >= 20; },
                      Scaled(seconds(30))));
  ASSERT_EQ(Health(port).status, 200);

  ServerBack back;
  const auto stopping = Clock::now();
  back.stopped = true;
  ASSERT_TRUE(StopTestCluster());
  const auto stopped = Clock::now();
  // While the server is down, a hundred reports (a few seconds): 503s, and /healthz says so
  // within the writer's heartbeat.
  const bool unhealthy = WaitFor([&] { return Health(port).status == 503; }, Scaled(seconds(35)));
  const bool reported_while_down = WaitFor(
      [&] { return count([&](const Outcome& o) { return o.sent >= stopped; }) >= 100; },
      Scaled(seconds(30)));
  EXPECT_TRUE(Alive(board.pid())) << board.Stderr();
  const auto starting = Clock::now();
  ASSERT_TRUE(StartTestCluster());
  back.stopped = false;
  const auto started = Clock::now();
  EXPECT_TRUE(unhealthy) << "/healthz still " << Health(port).head;
  EXPECT_TRUE(reported_while_down);

  // Back: the board commits again by itself.
  EXPECT_TRUE(WaitFor([&] { return Health(port).status == 200; }, Scaled(seconds(60))))
      << board.Stderr();
  EXPECT_TRUE(WaitFor(
      [&] {
        return count([&](const Outcome& o) { return o.sent >= started && o.status == 200; }) >= 10;
      },
      Scaled(seconds(60))))
      << board.Stderr();
  finish();

  std::map<std::string, long> answered;
  long refused_while_down = 0, unanswered_while_down = 0, ok_while_down = 0;
  for (const Outcome& o : outcomes) {
    if (o.status == 200) ++answered[o.site];
    if (o.sent < stopped || o.answered >= starting) continue;
    // Sent once the server was down, answered before it was started again.
    ++(o.status == 503 ? refused_while_down
                       : o.status == 0 ? unanswered_while_down : ok_while_down);
    EXPECT_TRUE(o.status == 503 || o.status == 0) << o.site << " answered " << o.status;
  }
  EXPECT_EQ(ok_while_down, 0);
  EXPECT_GE(refused_while_down, 1);
  ExpectStored(database, answered);
  EXPECT_TRUE(Alive(board.pid())) << board.Stderr();
  EXPECT_EQ(board.Terminate(), 0) << board.Stderr();
  long total = 0;
  for (const auto& [site, n] : answered) total += n;
  std::printf("%ld answered 200; while the server was down (%lld ms to stop it): %ld answered "
              "503, %ld not answered\n",
              total,
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(stopped - stopping).count()),
              refused_while_down, unanswered_while_down);
}

// While the store takes no commit the board is not listening: the span from its first
// failed commit to its first good one is one board event (cause "store"), like a restart's
// gap, and a site whose next report fell due in it (refused with 503, and its service does
// not try again before its interval) is judged again from the store's return instead of
// turning late. Here the server is down past every site's deadline.
TEST(Failover, AStoreOutagePastTheSitesDeadlinesIsOneGapAndNoSiteEvent) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster || !TestClusterControlled()) {
    GTEST_SKIP() << "no PostgreSQL test cluster to restart (scripts/pg-test-cluster)";
  }
  TempDir dir;
  Database database(*cluster, "outage");
  ASSERT_TRUE(OpenSocketFolder());
  const std::string lines = dir.path() + "/events.txt";
  BoardProcess board(database.uri(), {"--grace", "1", "--sender-rate", "0", "--on-event",
                                      WriteHook(dir, "hook", lines)});
  const std::uint16_t port = board.reports_port();
  const auto wait = Scaled(seconds(10));
  const std::vector<std::string> sites = {"outage-1", "outage-2", "outage-3"};
  for (const std::string& site : sites) {
    ASSERT_EQ(Exchange(port, ReportRequest(site, 1, true), wait).status, 200);
  }
  // Each site is due again 60 s after its report, and late one second later.
  const std::int64_t reported = WallMs();
  auto until_wall = [](std::int64_t at) {
    return WaitFor([&] { return WallMs() >= at; }, milliseconds(std::max<std::int64_t>(0, at - WallMs()) + 5'000));
  };

  ServerBack back;
  back.stopped = true;
  ASSERT_TRUE(StopTestCluster());
  // Halfway, the sites report again and are refused: the store cannot take them.
  ASSERT_TRUE(until_wall(reported + 30'000));
  for (const std::string& site : sites) {
    EXPECT_EQ(Exchange(port, ReportRequest(site, 1, true), wait).status, 503) << site;
  }
  const std::int64_t refused = WallMs();
  // Past every deadline, the server still down.
  ASSERT_TRUE(until_wall(reported + 66'000));
  ASSERT_TRUE(StartTestCluster());
  back.stopped = false;
  const std::int64_t restarted = WallMs();

  auto boards_delivered = [&] {
    std::size_t n = 0;
    for (const Delivered& d : ReadDelivered(lines)) n += d.event == "board";
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return boards_delivered() >= 1; }, Scaled(seconds(60))))
      << board.Stderr();
  const auto gap = database.Query("SELECT previous_value, value, encode(detail, 'escape') FROM events "
                                  "WHERE kind = 'board'");
  ASSERT_EQ(gap.size(), 1u);
  const std::int64_t from = std::stoll(gap[0][0]);
  const std::int64_t to = std::stoll(gap[0][1]);
  EXPECT_GE(from, reported);
  EXPECT_LE(from, refused) << "the gap begins at the first failed commit";
  EXPECT_GE(to, restarted);
  EXPECT_EQ(gap[0][2], "store");
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM events WHERE kind <> 'board'"), 0)
      << "no site turned late, so none came back up either";
  // Judged again from the store's return: late no earlier than the gap's end + interval +
  // grace.
  EXPECT_EQ(database.QueryInt("SELECT count(*) FROM sites WHERE state = 'up' AND hold_until = " +
                              std::to_string(to + 61'000)),
            3);
  EXPECT_EQ(Exchange(port, ReportRequest("outage-1", 1, true), wait).status, 200);
  EXPECT_EQ(boards_delivered(), 1u);
  for (const Delivered& d : ReadDelivered(lines)) EXPECT_EQ(d.event, "board") << d.site;
  EXPECT_EQ(board.Terminate(), 0) << board.Stderr();
}

}  // namespace
}  // namespace venkoip::board::test
