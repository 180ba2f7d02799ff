#include "store/sqlite/sqlite_store.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "store/sqlite/database.h"
#include "store/sqlite/schema.h"

namespace venkoip::board {

namespace {

using sqlite::Database;
using sqlite::Statement;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Prune deletes in slices, each its own transaction, so that a large backlog never holds the
// write lock for long and group commits go on between the slices.
constexpr int kPruneSlice = 10000;

void Configure(Database& db) {
  // A second process (`forget`, a backup) may hold the lock briefly; wait rather than fail.
  sqlite3_busy_timeout(db.handle(), 5000);
  if (db.QueryText("PRAGMA journal_mode = WAL") != "wal") {
    throw StoreError("the database cannot use write-ahead logging");
  }
  // FULL syncs the log at every commit, so a committed report survives a power failure and
  // not only a crash of the board (NORMAL in WAL mode survives only the latter). Group commit
  // is what makes this affordable: one sync covers every report of the batch.
  db.Exec("PRAGMA synchronous = FULL");
}

State StateOr(const std::string& text, State fallback) {
  State state = fallback;
  ParseState(text, state);
  return state;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path)
      : writer_(path, kOpenFlags),
        ready_(Prepare(writer_)),
        reader_(path, kOpenFlags),
        insert_report_(writer_.handle(),
                       "INSERT INTO reports(site_id, time, address, interval_min) "
                       "VALUES(?, ?, ?, ?)"),
        upsert_site_(writer_.handle(),
                     "INSERT INTO sites(id, first_seen, last_report, address, interval_min, "
                     "reports, state) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                     "first_seen = excluded.first_seen, last_report = excluded.last_report, "
                     "address = excluded.address, interval_min = excluded.interval_min, "
                     "reports = excluded.reports, state = excluded.state"),
        upsert_address_(writer_.handle(),
                        "INSERT INTO addresses(site_id, address, first_seen, last_seen) "
                        "VALUES(?, ?, ?, ?) ON CONFLICT(site_id, address) DO UPDATE SET "
                        "last_seen = max(last_seen, excluded.last_seen)"),
        insert_event_(writer_.handle(),
                      "INSERT INTO events(site_id, kind, time, address, previous_address, "
                      "state) VALUES(?, ?, ?, ?, ?, ?)"),
        select_reports_(reader_.handle(),
                        "SELECT time, address, interval_min FROM reports "
                        "WHERE site_id = ? AND time >= ? ORDER BY time DESC LIMIT ?"),
        select_events_(reader_.handle(),
                       "SELECT kind, time, address, previous_address, state FROM events "
                       "WHERE site_id = ? ORDER BY id DESC LIMIT ?") {
    sqlite3_busy_timeout(reader_.handle(), 5000);
  }

  std::vector<Site> LoadSites() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<Site> sites;
    std::unordered_map<std::string, std::size_t> index;
    Statement all(reader_.handle(),
                  "SELECT id, first_seen, last_report, address, interval_min, reports, state "
                  "FROM sites");
    while (all.Step()) {
      Site site;
      site.id = all.Bytes(0);
      site.first_seen = all.Int(1);
      site.last_report = all.Int(2);
      site.address = all.Bytes(3);
      site.interval_min = static_cast<std::uint32_t>(all.Int(4));
      site.reports = static_cast<std::uint64_t>(all.Int(5));
      site.state = StateOr(all.Bytes(6), State::kUp);
      index.emplace(site.id, sites.size());
      sites.push_back(std::move(site));
    }
    // The most recently seen addresses first, so that each site takes the ones it keeps.
    Statement addresses(reader_.handle(),
                        "SELECT site_id, address, first_seen, last_seen FROM addresses "
                        "ORDER BY site_id, last_seen DESC");
    while (addresses.Step()) {
      auto it = index.find(addresses.Bytes(0));
      if (it == index.end()) continue;
      Site& site = sites[it->second];
      if (site.addresses.size() >= kMaxAddresses) continue;
      site.addresses.push_back(
          AddressSeen{addresses.Bytes(1), addresses.Int(2), addresses.Int(3)});
    }
    for (Site& site : sites) {
      std::sort(site.addresses.begin(), site.addresses.end(),
                [](const AddressSeen& a, const AddressSeen& b) {
                  return a.first_seen < b.first_seen;
                });
    }
    return sites;
  }

  void Commit(const Batch& batch) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      for (const Report& report : batch.reports) {
        insert_report_.BindBlob(1, report.site)
            .BindInt(2, report.time)
            .BindText(3, report.address)
            .BindInt(4, report.interval_min)
            .Run();
      }
      for (const Site& site : batch.sites) WriteSite(site);
      for (const Event& event : batch.events) {
        insert_event_.BindBlob(1, event.site)
            .BindText(2, EventName(event.kind))
            .BindInt(3, event.time)
            .BindText(4, event.address)
            .BindText(5, event.previous_address)
            .BindText(6, StateName(event.state))
            .Run();
      }
      writer_.Exec("COMMIT");
    } catch (...) {
      Rollback();
      throw;
    }
  }

  std::vector<LoggedReport> Reports(const std::string& site, TimeMs since,
                                    std::size_t limit) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<LoggedReport> reports;
    Statement& q = select_reports_;
    q.BindBlob(1, site).BindInt(2, since).BindInt(3, ClampLimit(limit));
    try {
      while (q.Step()) {
        reports.push_back(LoggedReport{q.Int(0), q.Bytes(1), static_cast<std::uint32_t>(q.Int(2))});
      }
    } catch (...) {
      q.Reset();
      throw;
    }
    q.Reset();
    std::reverse(reports.begin(), reports.end());
    return reports;
  }

  std::vector<Event> Events(const std::string& site, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<Event> events;
    Statement& q = select_events_;
    q.BindBlob(1, site).BindInt(2, ClampLimit(limit));
    try {
      while (q.Step()) {
        Event event{EventKind::kUp, site, q.Bytes(2), q.Bytes(3), State::kUp, q.Int(1)};
        ParseEventKind(q.Bytes(0), event.kind);
        event.state = StateOr(q.Bytes(4), State::kUp);
        events.push_back(std::move(event));
      }
    } catch (...) {
      q.Reset();
      throw;
    }
    q.Reset();
    std::reverse(events.begin(), events.end());
    return events;
  }

  std::size_t Prune(TimeMs before) override {
    std::size_t deleted = 0;
    for (;;) {
      std::lock_guard<std::mutex> guard(writer_mutex_);
      Statement slice(writer_.handle(),
                      "DELETE FROM reports WHERE rowid IN "
                      "(SELECT rowid FROM reports WHERE time < ? LIMIT ?)");
      slice.BindInt(1, before).BindInt(2, kPruneSlice).Run();
      const int changes = writer_.Changes();
      deleted += static_cast<std::size_t>(changes);
      if (changes < kPruneSlice) break;
    }
    std::lock_guard<std::mutex> guard(writer_mutex_);
    Statement addresses(writer_.handle(),
                        "DELETE FROM addresses WHERE last_seen < ? AND NOT EXISTS "
                        "(SELECT 1 FROM sites WHERE sites.id = addresses.site_id "
                        "AND sites.address = addresses.address)");
    addresses.BindInt(1, before).Run();
    return deleted;
  }

  bool Forget(const std::string& site) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      bool existed = false;
      for (const char* sql : {"DELETE FROM sites WHERE id = ?", "DELETE FROM reports WHERE site_id = ?",
                              "DELETE FROM addresses WHERE site_id = ?",
                              "DELETE FROM events WHERE site_id = ?"}) {
        Statement statement(writer_.handle(), sql);
        statement.BindBlob(1, site).Run();
        if (!existed) existed = writer_.Changes() > 0;
      }
      writer_.Exec("COMMIT");
      return existed;
    } catch (...) {
      Rollback();
      throw;
    }
  }

 private:
  // The writer connection is configured and migrated before the reader and the prepared
  // statements are made, which need the tables to exist.
  static bool Prepare(Database& db) {
    Configure(db);
    sqlite::Migrate(db);
    return true;
  }

  static std::int64_t ClampLimit(std::size_t limit) {
    return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  }

  void WriteSite(const Site& site) {
    upsert_site_.BindBlob(1, site.id)
        .BindInt(2, site.first_seen)
        .BindInt(3, site.last_report)
        .BindText(4, site.address)
        .BindInt(5, site.interval_min)
        .BindInt(6, static_cast<std::int64_t>(site.reports))
        .BindText(7, StateName(site.state))
        .Run();
    // Only the current address's entry changes with a report; the others are already
    // stored as they are.
    for (const AddressSeen& seen : site.addresses) {
      if (seen.address != site.address) continue;
      upsert_address_.BindBlob(1, site.id)
          .BindText(2, seen.address)
          .BindInt(3, seen.first_seen)
          .BindInt(4, seen.last_seen)
          .Run();
    }
  }

  void Rollback() { sqlite3_exec(writer_.handle(), "ROLLBACK", nullptr, nullptr, nullptr); }

  std::mutex writer_mutex_;
  Database writer_;
  const bool ready_;
  std::mutex reader_mutex_;
  Database reader_;
  Statement insert_report_;
  Statement upsert_site_;
  Statement upsert_address_;
  Statement insert_event_;
  Statement select_reports_;
  Statement select_events_;
};

}  // namespace

int SqliteSchemaVersion() { return sqlite::kSchemaVersion; }

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace venkoip::board
