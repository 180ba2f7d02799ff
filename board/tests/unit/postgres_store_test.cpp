// What only the PostgreSQL engine does: several boards on one database (no lock keeps the
// second away; the conditional commit keeps two from both making one transition; each
// follows the others' commits, not its own; one judges the deadlines at a time; one prunes
// at a time, by whole days of the log; a new DNS sink misses no site created meanwhile), the
// migration under an advisory lock whichever board starts first, a lost connection, a
// statement that waits too long, a list of servers, a database that is not a board's. Skipped without a test
// cluster (scripts/pg-test-cluster starts one).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <thread>

#include "schedule/clock.h"
#include "store/postgres/postgres_store.h"
#include "store_engines.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::PostgresDatabase;
using test::Sites;

constexpr TimeMs kT0 = 1'765'000'000'000;

class PostgresStore : public testing::Test {
 protected:
  void SetUp() override {
    if (test::PostgresTestUri().empty()) {
      GTEST_SKIP() << "no PostgreSQL test cluster (VENKOIP_TEST_PG_URI; scripts/pg-test-cluster)";
    }
    db_ = std::make_unique<PostgresDatabase>();
  }
  PostgresDatabase& db() { return *db_; }

 private:
  std::unique_ptr<PostgresDatabase> db_;
};

TEST_F(PostgresStore, TwoBoardsShareADatabaseAndOnlyOneMakesATransition) {
  auto first = OpenPostgresStore(db().Uri());
  auto second = OpenPostgresStore(db().Uri());  // no lock keeps a second board away
  // Both read the time from the one server (here on this machine, so its clock is ours).
  const TimeMs machine = SystemClock::MachineMs();
  EXPECT_NEAR(static_cast<double>(first->ServerNow().value_or(0)), static_cast<double>(machine),
              5000.0);
  Sites first_memory;
  Batch created = first_memory.Reports("s", {{kT0, "10.0.0.1"}});
  first_memory.Commit(*first, created);
  Sites second_memory;
  second_memory.Load(*second);

  // Both boards find the site late, each judged from "up".
  Batch by_first = first_memory.Advance("s", kT0 + 130'000);
  Batch by_second = second_memory.Advance("s", kT0 + 130'000);
  ASSERT_EQ(by_first.events.size(), 1u);
  ASSERT_EQ(by_second.events.size(), 1u);
  first_memory.Commit(*first, by_first);
  EXPECT_THROW(second_memory.Commit(*second, by_second), StoreError);
  EXPECT_EQ(db().Query("SELECT count(*) FROM events WHERE kind = 'late'"), "1");
  EXPECT_EQ(by_second.events[0].id, 0) << "the failed commit gave no id";

  // The second board reloads and goes on from the stored state: its report is added to the
  // first board's count, and the site is up again once.
  second_memory.Load(*second);
  Batch report = second_memory.Reports("s", {{kT0 + 140'000, "10.0.0.1"}});
  second_memory.Commit(*second, report);
  std::vector<Site> sites = first->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].reports, 2u);
  EXPECT_EQ(StateName(sites[0].state), "up");
  EXPECT_EQ(db().Query("SELECT string_agg(kind, ' ' ORDER BY id) FROM events"), "late up");
}

// A board follows what the others commit, whatever order their transactions end in: one
// that began before another and commits after it is not passed over; a forgotten site is
// followed as gone; what a load read is not followed again.
// What follows give from now, gathered until they hold `expected` (sorted) or a few seconds
// have passed: a follow reads up to the oldest write still open on the whole cluster, which
// the other tests sharing the test cluster may hold back for a moment, and what it leaves
// the next follow gives.
std::vector<std::string> FollowedUntil(const std::function<std::vector<std::string>()>& follow,
                                       const std::vector<std::string>& expected) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + test::Generous(5);
  for (;;) {
    for (std::string& item : follow()) seen.push_back(std::move(item));
    std::sort(seen.begin(), seen.end());
    if (seen.size() >= expected.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen;
}

TEST_F(PostgresStore, FollowPassesOverNoTransactionWhateverOrderTheyEndIn) {
  auto first = OpenPostgresStore(db().Uri());
  auto second = OpenPostgresStore(db().Uri());
  Sites memory;
  // A transaction open meanwhile holds the horizon below "a": the load reads "a" above it.
  db().Query("BEGIN");
  db().Query("SELECT pg_current_xact_id()");
  Batch a = memory.Reports("a", {{kT0, "10.0.0.1"}});
  memory.Commit(*first, a);
  ASSERT_EQ(second->LoadSites().size(), 1u);
  db().Query("COMMIT");
  auto followed = [&] {
    SiteChanges changes = second->Follow();
    std::vector<std::string> seen;
    for (const Site& site : changes.sites) {
      seen.push_back(site.id + " " + std::to_string(site.reports));
    }
    for (const std::string& id : changes.forgotten) seen.push_back(id + " gone");
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  EXPECT_EQ(followed(), std::vector<std::string>{}) << "what LoadSites read is not followed again";

  // A third board's transaction changes "a" and stays open while the first board creates
  // "b" and commits.
  db().Query("BEGIN");
  db().Query("UPDATE sites SET reports = 5, version = pg_current_xact_id()::text::bigint");
  Batch b = memory.Reports("b", {{kT0, "10.0.0.1"}});
  memory.Commit(*first, b);
  EXPECT_EQ(followed(), std::vector<std::string>{}) << "not before the older transaction ended";
  db().Query("COMMIT");
  EXPECT_EQ(FollowedUntil(followed, {"a 5", "b 1"}), (std::vector<std::string>{"a 5", "b 1"}));

  EXPECT_TRUE(first->Forget("b"));
  EXPECT_EQ(FollowedUntil(followed, {"b gone"}), (std::vector<std::string>{"b gone"}));
  EXPECT_EQ(followed(), std::vector<std::string>{});
}

// A board does not read its own commits back: each one follows only the other's.
TEST_F(PostgresStore, FollowLeavesOutTheBoardsOwnCommits) {
  auto first = OpenPostgresStore(db().Uri());
  auto second = OpenPostgresStore(db().Uri());
  Sites first_memory;
  Sites second_memory;
  first_memory.Load(*first);
  second_memory.Load(*second);
  Batch a = first_memory.Reports("a", {{kT0, "10.0.0.1"}});
  first_memory.Commit(*first, a);
  Batch b = second_memory.Reports("b", {{kT0, "10.0.0.2"}});
  second_memory.Commit(*second, b);
  Batch again = first_memory.Reports("a", {{kT0 + 1000, "10.0.0.1"}});
  first_memory.Commit(*first, again);
  auto followed = [](Store& store) {
    std::vector<std::string> seen;
    for (const Site& site : store.Follow().sites) {
      seen.push_back(site.id + " " + std::to_string(site.reports));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  auto of = [&followed](Store& store) {
    return [&followed, at = &store] { return followed(*at); };
  };
  EXPECT_EQ(FollowedUntil(of(*first), {"b 1"}), std::vector<std::string>{"b 1"});
  EXPECT_EQ(FollowedUntil(of(*second), {"a 2"}), std::vector<std::string>{"a 2"});
  // The second board's report on the first one's site comes back to the first board only.
  second_memory.Load(*second);
  Batch over = second_memory.Reports("a", {{kT0 + 2000, "10.0.0.1"}});
  second_memory.Commit(*second, over);
  EXPECT_EQ(FollowedUntil(of(*first), {"a 3"}), std::vector<std::string>{"a 3"});
  EXPECT_EQ(followed(*second), std::vector<std::string>{});
}

// A followed site's address history is the stored one, as a load reads it, whether the
// store read it again or took it from the record the board holds: taken only where no write
// changed it since the version held, which a write that ended while an older transaction
// was open, and that a later report then overwrote, did.
TEST_F(PostgresStore, FollowReadsAnAddressHistoryOnlyWhereItChangedSinceTheRecordHeld) {
  auto first = OpenPostgresStore(db().Uri());
  auto second = OpenPostgresStore(db().Uri());
  Sites memory;
  for (const char* id : {"same", "moved", "late-moved"}) {
    Batch batch = memory.Reports(id, {{kT0, "10.0.0.1"}});
    memory.Commit(*first, batch);
  }
  // What the second board holds, each history marked with an address no store has: a
  // history taken from it shows the mark.
  std::map<std::string, Site> held;
  for (Site& site : second->LoadSites()) {
    site.addresses.push_back(AddressSeen{"192.0.2.99", kT0 - 5000, kT0 - 5000});
    held[site.id] = site;
  }
  auto follow = [&] {
    std::vector<std::string> seen;
    for (const Site& site : second->Follow([&held](const std::string& id) -> const Site* {
           auto it = held.find(id);
           return it == held.end() ? nullptr : &it->second;
         }).sites) {
      std::string text = site.id + ":";
      for (const AddressSeen& a : site.addresses) {
        text += " " + a.address + "@" + std::to_string(a.first_seen - kT0) + ".." +
                std::to_string(a.last_seen - kT0);
      }
      seen.push_back(text);
    }
    return seen;
  };

  Batch same = memory.Reports("same", {{kT0 + 1000, "10.0.0.1"}});
  memory.Commit(*first, same);
  Batch moved = memory.Reports("moved", {{kT0 + 1000, "10.0.0.2"}});
  memory.Commit(*first, moved);
  // "late-moved" moves; then a third transaction begins and stays open while the site
  // reports again from its new address. No follow reads the move's version: the site's row
  // is at the later one, which the open transaction holds back, until it ends.
  Batch late_moved = memory.Reports("late-moved", {{kT0 + 1000, "10.0.0.3"}});
  memory.Commit(*first, late_moved);
  db().Query("BEGIN");
  db().Query("SELECT pg_current_xact_id()");
  Batch again = memory.Reports("late-moved", {{kT0 + 2000, "10.0.0.3"}});
  memory.Commit(*first, again);
  std::vector<std::string> before = FollowedUntil(follow, {"same", "moved"});
  db().Query("COMMIT");
  std::vector<std::string> after = FollowedUntil(follow, {"late-moved"});
  before.insert(before.end(), after.begin(), after.end());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(before, (std::vector<std::string>{
                        "late-moved: 10.0.0.1@0..0 10.0.0.3@1000..2000",
                        "moved: 10.0.0.1@0..0 10.0.0.2@1000..1000",
                        "same: 192.0.2.99@-5000..-5000 10.0.0.1@0..1000",
                    }));
}

// One board at a time holds the judging lease, as long as its connection lives: one that
// stops hands it on at once, and one whose connection the server ended has lost it.
TEST_F(PostgresStore, OneBoardAtATimeJudges) {
  auto first = OpenPostgresStore(db().Uri());
  auto second = OpenPostgresStore(db().Uri());
  EXPECT_TRUE(first->Judging());
  EXPECT_FALSE(second->Judging());
  EXPECT_TRUE(first->Judging()) << "kept";
  first.reset();
  EXPECT_TRUE(second->Judging()) << "handed on by the board that stopped";
  // The server ends the judging board's connections (waiting until they are gone); a third
  // board asks first, and the second, connected anew, finds the lease taken.
  db().Query("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_locks "
             "WHERE locktype = 'advisory' AND granted AND pid <> pg_backend_pid() AND "
             "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  auto third = OpenPostgresStore(db().Uri());
  EXPECT_TRUE(third->Judging());
  EXPECT_FALSE(second->Judging());
  third.reset();
  EXPECT_TRUE(second->Judging());
}

// One board prunes at a time: while another holds the pruning lock, Prune leaves the work
// to it.
TEST_F(PostgresStore, OneBoardPrunesAtATime) {
  auto store = OpenPostgresStore(db().Uri());
  Sites memory;
  Batch old = memory.Reports("s", {{kT0, "10.0.0.1"}});
  memory.Commit(*store, old);
  Batch recent = memory.Reports("s", {{kT0 + 86'400'000, "10.0.0.1"}});
  memory.Commit(*store, recent);
  const auto go_on = [] { return true; };
  db().Query("SELECT pg_advisory_lock(7310255126457409538)");  // another board pruning
  EXPECT_EQ(store->Prune(kT0 + 1, go_on), 0u);
  EXPECT_EQ(db().Query("SELECT count(*) FROM reports"), "2");
  db().Query("SELECT pg_advisory_unlock(7310255126457409538)");
  EXPECT_EQ(store->Prune(kT0 + 1, go_on), 1u);
  EXPECT_EQ(db().Query("SELECT count(*) FROM reports"), "1");
  EXPECT_EQ(store->Prune(kT0 + 1, go_on), 0u) << "and its own lock was released";
}

// The report log goes by whole days: the pruning board makes the partitions of the server's
// today and the two days after it (a line of such a day that came before its partition
// moves in), drops a day wholly before the cut with its lines, and deletes line by line only
// the lines no day's partition holds.
TEST_F(PostgresStore, PruningDropsWholeDaysOfTheLog) {
  auto store = OpenPostgresStore(db().Uri());
  constexpr TimeMs kDay = 86'400'000;
  const TimeMs day = std::stoll(db().Query("SELECT floor(extract(epoch FROM now()) * 1000 / "
                                           "86400000)::bigint"));
  const TimeMs today = day * kDay;
  const auto go_on = [] { return true; };
  auto partitions = [&] {
    return db().Query("SELECT string_agg(relname::text, ' ' ORDER BY relname) FROM pg_class "
                      "WHERE relname::text LIKE 'reports\\_day\\_%' AND relkind = 'r'");
  };
  auto name = [](TimeMs d) { return "reports_day_" + std::to_string(d); };
  Sites memory;
  Batch early = memory.Reports("s", {{today - 40 * kDay, "10.0.0.1"}, {today + 1000, "10.0.0.1"}});
  memory.Commit(*store, early);
  EXPECT_EQ(partitions(), "");
  EXPECT_EQ(db().Query("SELECT count(*) FROM reports_other"), "2");

  EXPECT_EQ(store->Prune(today - 50 * kDay, go_on), 0u);
  EXPECT_EQ(partitions(), name(day) + " " + name(day + 1) + " " + name(day + 2));
  EXPECT_EQ(db().Query("SELECT count(*) FROM " + name(day)), "1") << "today's line moved in";
  EXPECT_EQ(db().Query("SELECT count(*) FROM reports_other"), "1");

  Batch later = memory.Reports("s", {{today + kDay + 1000, "10.0.0.1"},
                                     {today + kDay + 60'000, "10.0.0.1"}});
  memory.Commit(*store, later);
  EXPECT_EQ(db().Query("SELECT count(*) FROM " + name(day + 1)), "2");
  // Today and tomorrow go whole (1 + 2 lines, counted as the planner estimates them, here
  // exact once analysed), the old line one by one, and the events of the site's comings and
  // goings (all before the cut) too.
  db().Query("ANALYZE " + name(day) + ", " + name(day + 1));
  const std::size_t events = std::stoul(db().Query("SELECT count(*) FROM events"));
  EXPECT_EQ(store->Prune(today + 2 * kDay, go_on), 4u + events);
  EXPECT_EQ(db().Query("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(partitions(), name(day + 2));
  EXPECT_TRUE(store->Reports("s", 0, 10).empty());
  EXPECT_EQ(store->LoadSites().size(), 1u) << "sites are kept for ever";
}

// A day of the log goes whole without being counted and without holding the writer:
// commits go on meanwhile, and a day that cannot be dropped now (another session reads it)
// is left for the next prune while the days after it go.
TEST_F(PostgresStore, ADayGoesWholeWhileCommitsGoOnAndABusyDayHoldsNoOtherBack) {
  auto store = OpenPostgresStore(db().Uri());
  constexpr TimeMs kDay = 86'400'000;
  const TimeMs day = std::stoll(db().Query("SELECT floor(extract(epoch FROM now()) * 1000 / "
                                           "86400000)::bigint"));
  auto name = [](TimeMs d) { return "reports_day_" + std::to_string(d); };
  for (TimeMs d : {day - 10, day - 9}) {
    db().Query("CREATE TABLE " + name(d) + " PARTITION OF reports FOR VALUES FROM (" +
               std::to_string(d * kDay) + ") TO (" + std::to_string((d + 1) * kDay) + ")");
  }
  db().Query("INSERT INTO reports(site_id, time, address, interval_min) SELECT 'old'::bytea, " +
             std::to_string((day - 10) * kDay) + " + i, '10.0.0.1', 5 FROM generate_series(0, 299999) i");
  db().Query("INSERT INTO reports(site_id, time, address, interval_min) SELECT 'old'::bytea, " +
             std::to_string((day - 9) * kDay) + " + i, '10.0.0.1', 5 FROM generate_series(0, 9) i");

  // Another session reads the older day and keeps its transaction open.
  PGconn* reader = PQconnectdb(db().Uri().c_str());
  ASSERT_EQ(PQstatus(reader), CONNECTION_OK) << PQerrorMessage(reader);
  PQclear(PQexec(reader, "BEGIN"));
  PQclear(PQexec(reader, ("SELECT count(*) FROM " + name(day - 10)).c_str()));

  // Commits from the writer all the while, each timed.
  std::atomic<bool> done{false};
  std::vector<double> commit_ms;
  std::string writer_failure;
  std::thread writer([&] {
    Sites memory;
    try {
      for (int i = 0; !done; ++i) {
        Batch batch = memory.Reports("live", {{day * kDay + i * 31'000LL, "10.0.0.2"}});
        const auto start = std::chrono::steady_clock::now();
        memory.Commit(*store, batch);
        commit_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    } catch (const std::exception& error) {
      writer_failure = error.what();
    }
  });
  struct Joined {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joined() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } joined{done, writer};
  const auto go_on = [] { return true; };
  store->Prune((day - 8) * kDay, go_on);
  const std::string left = db().Query("SELECT string_agg(relname::text, ' ' ORDER BY relname) FROM pg_class "
                                      "WHERE relkind = 'r' AND relname::text LIKE 'reports\\_day\\_%' AND relname::text < '" + name(day) + "'");
  EXPECT_EQ(left, name(day - 10)) << "the busy day stays, the day after it went";
  PQclear(PQexec(reader, "COMMIT"));
  PQfinish(reader);
  const auto start = std::chrono::steady_clock::now();
  store->Prune((day - 8) * kDay, go_on);
  const double drop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  done = true;
  writer.join();
  EXPECT_EQ(writer_failure, "");
  EXPECT_EQ(db().Query("SELECT count(*) FROM pg_class WHERE relname::text = '" + name(day - 10) + "'"), "0");
  EXPECT_EQ(db().Query("SELECT count(*) FROM reports WHERE site_id = 'old'::bytea"), "0");
  ASSERT_FALSE(commit_ms.empty());
  std::sort(commit_ms.begin(), commit_ms.end());
  std::printf("a day of 300,000 lines dropped in %.0f ms; %zu commits meanwhile, median %.1f ms, "
              "slowest %.1f ms\n", drop_ms, commit_ms.size(), commit_ms[commit_ms.size() / 2],
              commit_ms.back());
  // The benchmark script (bench/board/prune-day.sh) holds the bounds at full size; here the
  // margin is one a loaded machine cannot break.
  EXPECT_LT(commit_ms.back(), static_cast<double>(test::Generous(2).count()));
}

// A DNS sink registered while another board's commit is under way, one that created a site
// and queued it for the sinks it saw (none yet): the registration waits for that commit and
// so queues its site too, which neither would have queued otherwise.
TEST_F(PostgresStore, ANewDnsSinkWaitsForTheCommitsQueueingMeanwhile) {
  auto store = OpenPostgresStore(db().Uri());
  Sites memory;
  Batch created = memory.Reports("first", {{kT0, "10.0.0.1"}});
  memory.Commit(*store, created);
  // The other board's commit, as its statements leave the database until it commits.
  db().Query("BEGIN");
  db().Query("INSERT INTO sites(id, first_seen, last_report, address, interval_min, reports, "
             "state) VALUES('racer'::bytea, " + std::to_string(kT0 + 1'000) + ", " +
             std::to_string(kT0 + 1'000) + ", '10.0.0.2', 1, 1, 'up')");
  db().Query("INSERT INTO dns_queue(sink, site) SELECT name, 'racer'::bytea FROM dns_sinks "
             "ON CONFLICT(sink, site) DO UPDATE SET generation = dns_queue.generation + 1");
  std::atomic<std::size_t> queued{99};
  std::thread registering([&] { queued = store->SetDnsSink("dns example.org"); });
  // Bounded: a registration that does not wait ends the loop at once, and fails below.
  const auto deadline = std::chrono::steady_clock::now() + test::Generous();
  bool waiting = false;
  while (!waiting && queued == 99 && std::chrono::steady_clock::now() < deadline) {
    waiting = db().Query("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                         "relation = 'dns_queue'::regclass") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "the registration did not wait for the commit under way";
  db().Query("COMMIT");
  registering.join();
  EXPECT_EQ(queued, 2u);
  std::vector<std::string> rows;
  for (const DnsQueued& row : store->DnsPending("dns example.org", 10)) rows.push_back(row.site);
  EXPECT_EQ(rows, (std::vector<std::string>{"first", "racer"}));
}

TEST_F(PostgresStore, BoardsStartingTogetherMigrateOnce) {
  constexpr int kBoards = 4;
  std::vector<std::thread> boards;
  std::vector<std::string> failures(kBoards);
  for (int i = 0; i < kBoards; ++i) {
    boards.emplace_back([&, i] {
      try {
        OpenPostgresStore(db().Uri());
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& board : boards) board.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  // Each version once.
  const std::string version = std::to_string(PostgresSchemaVersion());
  EXPECT_EQ(db().Query("SELECT count(*) || ' ' || max(version) FROM board_migrations"),
            version + " " + version);
}

TEST_F(PostgresStore, ALostConnectionFailsTheCommitAndTheNextCallReconnects) {
  auto store = OpenPostgresStore(db().Uri());
  Sites memory;
  Batch created = memory.Reports("s", {{kT0, "10.0.0.1"}});
  memory.Commit(*store, created);
  ASSERT_EQ(store->LoadSites().size(), 1u);  // the reading connection is open too

  // The server ends every session of the store (as a restart or a failover would); each
  // termination is waited for, up to 5 s.
  EXPECT_EQ(db().Query("SELECT bool_and(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            "t");
  Batch lost = memory.Reports("s", {{kT0 + 60'000, "10.0.0.1"}});
  EXPECT_THROW(store->Commit(lost), StoreError);
  EXPECT_EQ(db().Query("SELECT reports FROM sites"), "1") << "nothing of it written";

  EXPECT_EQ(store->LoadSites().at(0).reports, 1u) << "a read connects again";
  Batch again = memory.Reports("s", {{kT0 + 60'000, "10.0.0.1"}});
  memory.Commit(*store, again);
  EXPECT_EQ(db().Query("SELECT reports FROM sites"), "2");
}

TEST_F(PostgresStore, AStatementThatWaitsTooLongIsCancelled) {
  // statement_timeout given in the URI, as an operator may: 300 ms instead of 30 s.
  auto store = OpenPostgresStore(db().Uri("options=-c%20statement_timeout%3D300"));
  Sites memory;
  Batch created = memory.Reports("s", {{kT0, "10.0.0.1"}});
  memory.Commit(*store, created);
  // Another session holds the site's row.
  db().Query("BEGIN");
  db().Query("SELECT 1 FROM sites FOR UPDATE");
  Batch blocked = memory.Reports("s", {{kT0 + 60'000, "10.0.0.1"}});
  const auto start = std::chrono::steady_clock::now();
  try {
    store->Commit(blocked);
    ADD_FAILURE() << "the commit waited for the lock and went through";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("statement timeout"), std::string::npos)
        << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::Generous(10));
  db().Query("ROLLBACK");
  Batch again = memory.Reports("s", {{kT0 + 60'000, "10.0.0.1"}});
  memory.Commit(*store, again);
  EXPECT_EQ(db().Query("SELECT reports FROM sites"), "2");
}

// A URI may list several servers; libpq tries them in turn and takes the first one that
// accepts writes. The first one here is a socket folder where no server listens.
TEST_F(PostgresStore, TakesTheWritableServerOfAHostList) {
  test::TempDir nobody;
  const std::string cluster = db().Query("SHOW unix_socket_directories");
  ASSERT_FALSE(cluster.empty());
  auto store = OpenPostgresStore(
      db().Uri("host=" + nobody.path() + "," + cluster + "&target_session_attrs=read-write"));
  Sites memory;
  Batch created = memory.Reports("s", {{kT0, "10.0.0.1"}});
  memory.Commit(*store, created);
  EXPECT_EQ(db().Query("SELECT count(*) FROM sites"), "1");
}

TEST_F(PostgresStore, RefusesADatabaseThatIsNotABoards) {
  db().Query("CREATE TABLE accounts(name text)");
  try {
    OpenPostgresStore(db().Uri());
    ADD_FAILURE() << "a store took a database with tables of another program";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("not a board database"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(db().Query("SELECT to_regclass('board_migrations') IS NULL"), "t")
      << "left as it was";
}

}  // namespace
}  // namespace venkoip::board
