// The SQLite store on a temporary file: the schema and its migration, group commit in one
// transaction, durability across a killed process, pruning and forgetting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/sqlite/sqlite_store.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::TempDir;

constexpr TimeMs kT0 = 1'765'000'000'000;
constexpr TimeMs kDay = 86'400'000;

// An identifier with a NUL, an invalid UTF-8 byte and markup: stored and read back as bytes.
const std::string kOddId = std::string("a\0b\xFF<c>", 7);

// A second, independent look at the file, through SQLite itself.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << sql;
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::string text;
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Reports of one site through the registry, as the writer does, into one batch.
Batch Reports(Registry& registry, const std::string& site,
              const std::vector<std::pair<TimeMs, std::string>>& sent,
              std::uint32_t interval_min = 1) {
  Batch batch;
  for (const auto& [time, address] : sent) {
    Report report{site, address, interval_min, time};
    std::optional<Change> change = registry.Apply(report);
    EXPECT_TRUE(change);
    if (change) batch.Add(report, *change);
  }
  return batch;
}

TEST(SqliteStore, NewFileIsWalAtTheCurrentVersion) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  OpenSqliteStore(path);
  RawDb raw(path);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Text("PRAGMA user_version"), std::to_string(SqliteSchemaVersion()));
}

TEST(SqliteStore, KeepsSitesReportsAndEventsAcrossReopening) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  Registry registry(Rules{}, 10, nullptr);
  {
    auto store = OpenSqliteStore(path);
    store->Commit(Reports(registry, kOddId,
                          {{kT0, "192.0.2.1"}, {kT0 + 60'000, "192.0.2.1"},
                           {kT0 + 120'000, "198.51.100.7"}}));
    Batch late;
    late.Add(*registry.Advance(kOddId, kT0 + 250'000));  // late at +120 s + 60 s + 60 s
    store->Commit(late);
  }
  auto store = OpenSqliteStore(path);
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  const Site& site = sites[0];
  EXPECT_EQ(site.id, kOddId);
  EXPECT_EQ(site.first_seen, kT0);
  EXPECT_EQ(site.last_report, kT0 + 120'000);
  EXPECT_EQ(site.address, "198.51.100.7");
  EXPECT_EQ(site.interval_min, 1u);
  EXPECT_EQ(site.reports, 3u);
  EXPECT_EQ(StateName(site.state), "late");
  ASSERT_EQ(site.addresses.size(), 2u);
  EXPECT_EQ(site.addresses[0].address, "192.0.2.1");
  EXPECT_EQ(site.addresses[0].first_seen, kT0);
  EXPECT_EQ(site.addresses[0].last_seen, kT0 + 60'000);
  EXPECT_EQ(site.addresses[1].address, "198.51.100.7");

  std::vector<LoggedReport> log = store->Reports(kOddId, kT0, 100);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time, kT0);
  EXPECT_EQ(log[2].address, "198.51.100.7");
  EXPECT_EQ(store->Reports(kOddId, kT0 + 1, 100).size(), 2u) << "since";
  ASSERT_EQ(store->Reports(kOddId, kT0, 1).size(), 1u);
  EXPECT_EQ(store->Reports(kOddId, kT0, 1)[0].time, kT0 + 120'000) << "the newest within the limit";
  EXPECT_TRUE(store->Reports("a", kT0, 100).empty()) << "the NUL is part of the identifier";

  std::vector<Event> events = store->Events(kOddId, 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(EventName(events[0].kind), "address");
  EXPECT_EQ(events[0].previous_address, "192.0.2.1");
  EXPECT_EQ(events[0].address, "198.51.100.7");
  EXPECT_EQ(events[0].site, kOddId);
  EXPECT_EQ(EventName(events[1].kind), "late");
  EXPECT_EQ(StateName(events[1].state), "late");
  EXPECT_EQ(events[1].time, kT0 + 120'000 + 120'000);
}

TEST(SqliteStore, ABatchIsOneTransaction) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  auto store = OpenSqliteStore(path);
  // A trigger makes the last row of the batch fail, after many others were written.
  RawDb(path).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.address = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  Registry registry(Rules{}, 1000, nullptr);
  Batch batch;
  for (int i = 0; i < 100; ++i) {
    Report report{"site" + std::to_string(i), "192.0.2.1", 1, kT0};
    batch.Add(report, *registry.Apply(report));
  }
  Event refused{EventKind::kLate, "site0", "refused", "", State::kLate, kT0};
  batch.events.push_back(refused);
  EXPECT_THROW(store->Commit(batch), StoreError);
  RawDb raw(path);
  EXPECT_EQ(raw.Text("SELECT count(*) FROM reports"), "0");
  EXPECT_EQ(raw.Text("SELECT count(*) FROM sites"), "0");

  batch.events.pop_back();
  store->Commit(batch);  // the store goes on after a failed commit
  EXPECT_EQ(raw.Text("SELECT count(*) FROM reports"), "100");
  EXPECT_EQ(raw.Text("SELECT count(*) FROM sites"), "100");
}

// Reports from an unchanged address do not rewrite its history entry; its last sighting is
// still the last report after reopening, and a failed commit's moves are written later.
TEST(SqliteStore, AddressHistoryIsWholeAfterReopeningAndAfterAFailedCommit) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  Registry registry(Rules{}, 10, nullptr);
  {
    auto store = OpenSqliteStore(path);
    store->Commit(Reports(registry, "s", {{kT0, "10.0.0.1"}}));
    store->Commit(Reports(registry, "s", {{kT0 + 60'000, "10.0.0.1"}}));
    RawDb(path).Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.time = " +
        std::to_string(kT0 + 120'000) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(store->Commit(Reports(registry, "s", {{kT0 + 120'000, "10.0.0.2"}})),
                 StoreError);
    // The move is in memory only; the next report, from the same new address, catches up.
    store->Commit(Reports(registry, "s", {{kT0 + 180'000, "10.0.0.2"}}));
  }
  std::vector<Site> sites = OpenSqliteStore(path)->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  ASSERT_EQ(sites[0].addresses.size(), 2u);
  EXPECT_EQ(sites[0].addresses[0].address, "10.0.0.1");
  EXPECT_EQ(sites[0].addresses[0].first_seen, kT0);
  EXPECT_EQ(sites[0].addresses[0].last_seen, kT0 + 60'000);
  EXPECT_EQ(sites[0].addresses[1].address, "10.0.0.2");
  EXPECT_EQ(sites[0].addresses[1].first_seen, kT0 + 120'000);
  EXPECT_EQ(sites[0].addresses[1].last_seen, kT0 + 180'000);
  EXPECT_EQ(sites[0].reports, 4u);
}

TEST(SqliteStore, ACommitThatReturnedSurvivesTheProcessBeingKilled) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child commits and is killed at once: no destructor, no close, no checkpoint.
    auto store = OpenSqliteStore(path);
    Registry registry(Rules{}, 10, nullptr);
    store->Commit(Reports(registry, "durable", {{kT0, "192.0.2.1"}, {kT0 + 1, "192.0.2.1"}}));
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto store = OpenSqliteStore(path);
  ASSERT_EQ(store->LoadSites().size(), 1u);
  EXPECT_EQ(store->LoadSites()[0].reports, 2u);
  EXPECT_EQ(store->Reports("durable", 0, 10).size(), 2u);
}

// The layout of schema version 1, as the first boards wrote it.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE sites(id BLOB PRIMARY KEY, first_seen INTEGER NOT NULL,
  last_report INTEGER NOT NULL, address TEXT NOT NULL, interval_min INTEGER NOT NULL,
  reports INTEGER NOT NULL, state TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE reports(site_id BLOB NOT NULL, time INTEGER NOT NULL, address TEXT NOT NULL,
  interval_min INTEGER NOT NULL);
CREATE INDEX reports_by_site ON reports(site_id, time);
CREATE TABLE events(id INTEGER PRIMARY KEY, site_id BLOB NOT NULL, kind TEXT NOT NULL,
  time INTEGER NOT NULL, address TEXT NOT NULL, state TEXT NOT NULL);
CREATE INDEX events_by_site ON events(site_id, id);
PRAGMA user_version = 1;
)sql";

TEST(SqliteStore, MigratesAVersion1FileKeepingItsDataAndFillingTheAddressHistory) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  {
    RawDb raw(path);
    raw.Exec(kVersion1);
    // "old" reported from two addresses, both still in its log; "pruned" has no log left.
    raw.Exec("INSERT INTO sites VALUES(CAST('old' AS BLOB), 1000, 9000, '10.0.0.2', 5, 4, 'up');"
             "INSERT INTO sites VALUES(CAST('pruned' AS BLOB), 500, 700, '10.0.0.9', 1, 2, "
             "'down');"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 1000, '10.0.0.1', 5);"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 2000, '10.0.0.1', 5);"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 8000, '10.0.0.2', 5);"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 9000, '10.0.0.2', 5);"
             "INSERT INTO events(site_id, kind, time, address, state) "
             "VALUES(CAST('pruned' AS BLOB), 'down', 800, '10.0.0.9', 'down');");
  }
  auto store = OpenSqliteStore(path);
  EXPECT_EQ(RawDb(path).Text("PRAGMA user_version"), std::to_string(SqliteSchemaVersion()));
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 2u);
  const Site& old = sites[0].id == "old" ? sites[0] : sites[1];
  const Site& pruned = sites[0].id == "old" ? sites[1] : sites[0];
  EXPECT_EQ(old.reports, 4u);
  ASSERT_EQ(old.addresses.size(), 2u);
  EXPECT_EQ(old.addresses[0].address, "10.0.0.1");
  EXPECT_EQ(old.addresses[0].first_seen, 1000);
  EXPECT_EQ(old.addresses[0].last_seen, 2000);
  EXPECT_EQ(old.addresses[1].address, "10.0.0.2");
  EXPECT_EQ(old.addresses[1].last_seen, 9000);
  ASSERT_EQ(pruned.addresses.size(), 1u);
  EXPECT_EQ(pruned.addresses[0].address, "10.0.0.9");
  EXPECT_EQ(StateName(pruned.state), "down");
  std::vector<Event> events = store->Events("pruned", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(EventName(events[0].kind), "down");
  EXPECT_EQ(events[0].previous_address, "");
  EXPECT_EQ(store->Reports("old", 0, 10).size(), 4u);
}

TEST(SqliteStore, RefusesAFileItCannotOwn) {
  TempDir dir;
  {
    RawDb newer(dir.File("newer.sqlite"));
    newer.Exec("CREATE TABLE future(x); PRAGMA user_version = 99;");
    RawDb foreign(dir.File("foreign.sqlite"));
    foreign.Exec("CREATE TABLE accounts(name TEXT);");
  }
  test::WriteFile(dir.File("text.sqlite"), std::string(4096, 'x'));
  for (const char* name : {"newer.sqlite", "foreign.sqlite", "text.sqlite"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(OpenSqliteStore(dir.File(name)), StoreError);
  }
  EXPECT_EQ(RawDb(dir.File("foreign.sqlite")).Text("PRAGMA user_version"), "0")
      << "left as it was";
}

TEST(SqliteStore, PruneDropsOldReportsAndOldAddressesButKeepsSitesAndEvents) {
  TempDir dir;
  auto store = OpenSqliteStore(dir.File("board.sqlite"));
  Registry registry(Rules{}, 10, nullptr);
  // 40 days of one report a day, moving from an old address to a new one on day 20.
  std::vector<std::pair<TimeMs, std::string>> sent;
  for (int day = 0; day < 40; ++day) {
    sent.push_back({kT0 + day * kDay, day < 20 ? "10.0.0.1" : "10.0.0.2"});
  }
  store->Commit(Reports(registry, "s", sent, 24 * 60));
  ASSERT_TRUE(registry.Apply(Report{"quiet", "10.0.0.3", 1, kT0}));
  Batch quiet;
  quiet.Add(Report{"quiet", "10.0.0.3", 1, kT0}, *registry.Advance("quiet", kT0 + kDay));
  store->Commit(quiet);

  const TimeMs cut = kT0 + 40 * kDay - 30 * kDay;  // keep 30 days
  EXPECT_EQ(store->Prune(cut), 10u + 1u);
  std::vector<LoggedReport> log = store->Reports("s", 0, 1000);
  ASSERT_EQ(log.size(), 30u);
  EXPECT_EQ(log.front().time, cut);
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 2u) << "sites are kept for ever";
  const Site& s = sites[0].id == "s" ? sites[0] : sites[1];
  const Site& q = sites[0].id == "s" ? sites[1] : sites[0];
  EXPECT_EQ(s.reports, 40u);
  ASSERT_EQ(s.addresses.size(), 2u) << "10.0.0.1 was last seen on day 19, within 30 days";
  ASSERT_EQ(q.addresses.size(), 1u) << "a site's current address is kept however old";
  EXPECT_EQ(store->Events("quiet", 10).size(), 2u) << "events are kept (late, down)";
  EXPECT_EQ(store->Events("s", 10).size(), 1u) << "the address change";

  EXPECT_EQ(store->Prune(kT0 + 40 * kDay), 30u);
  sites = store->LoadSites();
  const Site& s2 = sites[0].id == "s" ? sites[0] : sites[1];
  ASSERT_EQ(s2.addresses.size(), 1u);
  EXPECT_EQ(s2.addresses[0].address, "10.0.0.2");
}

TEST(SqliteStore, ForgetRemovesOneSiteWithEverythingAboutIt) {
  TempDir dir;
  auto store = OpenSqliteStore(dir.File("board.sqlite"));
  Registry registry(Rules{}, 10, nullptr);
  Batch batch = Reports(registry, kOddId, {{kT0, "10.0.0.1"}, {kT0 + 1, "10.0.0.2"}});
  Batch other = Reports(registry, "other", {{kT0, "10.0.0.1"}, {kT0 + 1, "10.0.0.2"}});
  store->Commit(batch);
  store->Commit(other);
  EXPECT_TRUE(store->Forget(kOddId));
  EXPECT_FALSE(store->Forget(kOddId)) << "already gone";
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].id, "other");
  EXPECT_TRUE(store->Reports(kOddId, 0, 10).empty());
  EXPECT_TRUE(store->Events(kOddId, 10).empty());
  EXPECT_EQ(store->Reports("other", 0, 10).size(), 2u);
  EXPECT_EQ(store->Events("other", 10).size(), 1u);
}

}  // namespace
}  // namespace venkoip::board
