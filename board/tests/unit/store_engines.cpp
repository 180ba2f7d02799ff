#include "store_engines.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "store/open_store.h"
#include "support/support.h"

namespace venkoip::board::test {

namespace {

// The file through SQLite itself, one connection per call.
class SqliteHarness final : public EngineHarness {
 public:
  std::unique_ptr<Store> Open(const StoreOptions& options) override {
    return OpenStore(path_, options);
  }
  bool SharedByBoards() const override { return false; }
  std::string Version() override { return Text("PRAGMA user_version"); }

  void MakePreviousVersion(TimeMs heartbeat) override {
    Exec("DROP TABLE board_heartbeats;"
         "DROP TABLE dns_sinks; DROP TABLE dns_queue; DROP TABLE dns_claims;"
         "CREATE TABLE outbox_5(sink TEXT NOT NULL, class INTEGER NOT NULL, "
         "event_id INTEGER NOT NULL, PRIMARY KEY(sink, class, event_id)) WITHOUT ROWID;"
         "INSERT INTO outbox_5 SELECT sink, class, event_id FROM outbox;"
         "DROP TABLE outbox; ALTER TABLE outbox_5 RENAME TO outbox;"
         "CREATE INDEX outbox_by_event ON outbox(event_id);"
         "INSERT INTO board(key, value) VALUES('heartbeat', " + std::to_string(heartbeat) + ");"
         "PRAGMA user_version = 5;");
  }

  std::string Text(const std::string& sql) override {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::string text;
    // Only the first row is fetched. A failed prepare leaves the statement null, which is recorded
    // as a failure and gives "", as do an empty result and an SQL NULL.
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      // The text belongs to the statement, so it must be copied before sqlite3_finalize.
      text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
  }

  void Exec(const std::string& sql) override {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << sql;
    // SQLite allocates the message, so SQLite must free it; with no error the pointer is null and
    // this does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  void RefuseInsert(const std::string& table, const std::string& condition) override {
    // ABORT undoes the statement that inserted the row and fails it, but leaves an open
    // transaction to the caller. The trigger is named after the table, so a table can be given
    // only one condition per database.
    Exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN " + condition +
         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }

  void MarkNewer() override { Exec("PRAGMA user_version = 99"); }

 private:
  // Declared before path_, whose initializer asks it for the file name.
  TempDir dir_;
  const std::string path_ = dir_.File("board.sqlite");
};

class PostgresHarness final : public EngineHarness {
 public:
  std::unique_ptr<Store> Open(const StoreOptions& options) override {
    return OpenStore(database_.Uri(), options);
  }
  bool SharedByBoards() const override { return true; }
  std::string Version() override { return Text("SELECT max(version) FROM board_migrations"); }

  void MakePreviousVersion(TimeMs heartbeat) override {
    Exec("BEGIN;"
         "ALTER TABLE outbox DROP COLUMN leased_by, DROP COLUMN lease_until;"
         "DROP TABLE board_heartbeats;"
         "INSERT INTO board(key, value) VALUES('heartbeat', " + std::to_string(heartbeat) + ");"
         "ALTER TABLE sites DROP COLUMN version, DROP COLUMN history_version;"
         "DROP TABLE forgotten;"
         "ALTER TABLE reports RENAME TO reports_partitioned;"
         "CREATE TABLE reports(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
         "site_id bytea NOT NULL, time bigint NOT NULL, address text NOT NULL, "
         "interval_min bigint NOT NULL, repeats bigint NOT NULL DEFAULT 0);"
         "INSERT INTO reports(site_id, time, address, interval_min, repeats) "
         "SELECT site_id, time, address, interval_min, repeats FROM reports_partitioned;"
         "DROP TABLE reports_partitioned; DROP SEQUENCE report_ids;"
         "CREATE INDEX reports_by_site ON reports(site_id, time);"
         "CREATE INDEX reports_by_time ON reports(time);"
         "DROP TABLE board_gaps; DROP TABLE sinks;"
         "DROP TABLE dns_sinks; DROP TABLE dns_queue; DROP TABLE dns_claims;"
         "DELETE FROM board_migrations WHERE version >= 2;"
         "COMMIT");
  }
  std::string Text(const std::string& sql) override { return database_.Query(sql); }
  void Exec(const std::string& sql) override { database_.Query(sql); }

  void RefuseInsert(const std::string& table, const std::string& condition) override {
    // A PostgreSQL trigger needs a function to call. OR REPLACE lets a second table in the same
    // database use the same one.
    Exec("CREATE OR REPLACE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
    Exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
         " FOR EACH ROW WHEN (" + condition + ") EXECUTE FUNCTION refuse_row()");
  }

  void MarkNewer() override { Exec("INSERT INTO board_migrations(version) VALUES(99)"); }

 private:
  PostgresDatabase database_;
};

// Gives the first column of the first row, or "" for a command or an empty result. A string of
// several statements gives the result of the last one, or of the one that failed. An error fails
// the test but does not throw, so the caller goes on with "".
std::string Run(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::string text;
  if (status == PGRES_TUPLES_OK) {
    // The value lives inside the result, so it is copied before PQclear.
    if (PQntuples(result) > 0) text = PQgetvalue(result, 0, 0);
  } else if (status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << PQresultErrorMessage(result) << sql;
  }
  PQclear(result);
  return text;
}

PGconn* Connect(const std::string& uri) {
  // Even a failed attempt gives a connection object that has to be closed with PQfinish, so it is
  // returned either way.
  PGconn* conn = PQconnectdb(uri.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  return conn;
}

}  // namespace

std::string PostgresTestUri() {
  const char* uri = std::getenv("VENKOIP_TEST_PG_URI");
  // An unset variable and an empty one mean the same: no cluster, and so no PostgreSQL engine in
  // Engines().
  return uri != nullptr ? uri : "";
}

std::vector<Engine> Engines() {
  std::vector<Engine> engines{{"SQLite", [] { return std::make_unique<SqliteHarness>(); }}};
  if (!PostgresTestUri().empty()) {
    engines.push_back({"PostgreSQL", [] { return std::make_unique<PostgresHarness>(); }});
  }
  return engines;
}

struct PostgresDatabase::Connections {
  PGconn* admin = nullptr;  // on the cluster's own database: creates and drops this one
  PGconn* raw = nullptr;    // on this database, made at first use
  ~Connections() {
    // PQfinish does nothing on null, which raw is when no query was run or when the database's
    // destructor has already closed it.
    PQfinish(raw);
    PQfinish(admin);
  }
};

PostgresDatabase::PostgresDatabase() : connections_(std::make_unique<Connections>()) {
  static std::atomic<int> made{0};
  // The process id keeps test programs running side by side apart, and the counter keeps the
  // databases within one of them apart, as in board_test_4711_0 and board_test_4711_1.
  name_ = "board_test_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
  connections_->admin = Connect(PostgresTestUri());
  // template0 is PostgreSQL's unmodified template, so nothing added to the cluster's default
  // template gets into the tests.
  Run(connections_->admin, "CREATE DATABASE " + name_ + " TEMPLATE template0");
}

PostgresDatabase::~PostgresDatabase() {
  // PostgreSQL refuses to drop a database that is in use, so the test's own connection goes first.
  // It is then set to null because the destructor of Connections would otherwise close it a second
  // time.
  PQfinish(connections_->raw);
  connections_->raw = nullptr;
  // FORCE ends whatever connection a failed test left behind.
  Run(connections_->admin, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string PostgresDatabase::Uri(const std::string& more) const {
  const std::string base = PostgresTestUri();
  // A base that already has a query gets "&dbname=...", any other gets "?dbname=...". Either way a
  // query exists afterwards, so more can be joined with "&".
  std::string uri = base + (base.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name_;
  if (!more.empty()) uri += "&" + more;
  return uri;
}

std::string PostgresDatabase::Query(const std::string& sql) {
  if (connections_->raw == nullptr) connections_->raw = Connect(Uri());
  return Run(connections_->raw, sql);
}

Batch Sites::Reports(const std::string& site,
                     const std::vector<std::pair<TimeMs, std::string>>& sent,
                     std::uint32_t interval_min) {
  Batch batch;
  SiteWrite write;
  auto known = sites_.find(site);
  for (const auto& [time, address] : sent) {
    Report report{site, address, interval_min, time};
    // reports_added at 0 marks the first report of the batch. For an unknown site that report
    // creates it and gives no event; with three reports, the other two go through ApplyReport and
    // the count ends at 3. A known site starts from a copy at count 0, with the state it had
    // before the batch.
    if (known == sites_.end() && write.reports_added == 0) {
      write = SiteWrite{NewSite(report), true, State::kUp, 1, true};
    } else {
      if (write.reports_added == 0) {
        write = SiteWrite{known->second, false, known->second.state, 0, false};
      }
      // Compared before ApplyReport, which moves the site to the reported address and would hide
      // the change.
      if (address != write.site.address) write.history_changed = true;
      for (Event& event : ApplyReport(write.site, rules_, report)) batch.events.push_back(event);
      ++write.reports_added;
    }
    batch.reports.push_back(report);
  }
  batch.sites.push_back(write);
  return batch;
}

Batch Sites::Advance(const std::string& site, TimeMs now) {
  Batch batch;
  // at() throws for a site that was not committed or loaded before.
  Site changed = sites_.at(site);
  batch.sites.push_back(SiteWrite{changed, false, changed.state, 0, false});
  // Advances the copy inside the batch, while the write keeps the state from before, taken on the
  // line above.
  batch.events = AdvanceSite(batch.sites[0].site, rules_, now);
  return batch;
}

void Sites::Commit(Store& store, Batch& batch) {
  // Must come first: if the store throws, the remembered sites stay as they were and match what is
  // stored.
  store.Commit(batch);
  for (const SiteWrite& write : batch.sites) sites_.insert_or_assign(write.site.id, write.site);
}

void Sites::Load(Store& store) {
  sites_.clear();
  // The map's pair builds its key before its value, so the identifier is copied before the site is
  // moved from.
  for (Site& site : store.LoadSites()) sites_.emplace(site.id, std::move(site));
}

}  // namespace venkoip::board::test
