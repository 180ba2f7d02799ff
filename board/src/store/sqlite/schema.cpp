#include "store/sqlite/schema.h"

#include <string>

namespace venkoip::board::sqlite {

namespace {

// Each entry takes the file from version i to i + 1. Never edit a released entry: files in
// the field were made by it. Change the layout by appending one.
constexpr const char* kMigrations[] = {
    // 0 -> 1: sites, the report log and the events.
    R"sql(
CREATE TABLE sites(
  id BLOB PRIMARY KEY,
  first_seen INTEGER NOT NULL,
  last_report INTEGER NOT NULL,
  address TEXT NOT NULL,
  interval_min INTEGER NOT NULL,
  reports INTEGER NOT NULL,
  state TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE reports(
  site_id BLOB NOT NULL,
  time INTEGER NOT NULL,
  address TEXT NOT NULL,
  interval_min INTEGER NOT NULL
);
CREATE INDEX reports_by_site ON reports(site_id, time);
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  site_id BLOB NOT NULL,
  kind TEXT NOT NULL,
  time INTEGER NOT NULL,
  address TEXT NOT NULL,
  state TEXT NOT NULL
);
CREATE INDEX events_by_site ON events(site_id, id);
)sql",
    // 1 -> 2: the address history (filled from the report log, and from each site's last
    // address where the log was already pruned), the address an event changed from, and an
    // index by time for pruning the log.
    R"sql(
CREATE TABLE addresses(
  site_id BLOB NOT NULL,
  address TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY(site_id, address)
) WITHOUT ROWID;
INSERT INTO addresses(site_id, address, first_seen, last_seen)
  SELECT site_id, address, MIN(time), MAX(time) FROM reports GROUP BY site_id, address;
INSERT OR IGNORE INTO addresses(site_id, address, first_seen, last_seen)
  SELECT id, address, last_report, last_report FROM sites;
ALTER TABLE events ADD COLUMN previous_address TEXT NOT NULL DEFAULT '';
CREATE INDEX reports_by_time ON reports(time);
)sql",
};

static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

void Migrate(Database& db) {
  // BEGIN IMMEDIATE takes the write lock before the version is read, so two boards opening
  // one new file cannot both run the same migration.
  for (;;) {
    db.Exec("BEGIN IMMEDIATE");
    try {
      const std::int64_t version = db.QueryInt("PRAGMA user_version");
      if (version > kSchemaVersion) {
        throw StoreError("the database has schema version " + std::to_string(version) +
                         ", newer than this board's " + std::to_string(kSchemaVersion));
      }
      if (version == 0 && db.QueryInt("SELECT count(*) FROM sqlite_master") != 0) {
        throw StoreError("the file holds tables but no schema version: not a board database");
      }
      if (version == kSchemaVersion) {
        db.Exec("COMMIT");
        return;
      }
      db.Exec(kMigrations[version]);
      // user_version is part of the file's header and of the transaction: it moves with
      // the migration or not at all.
      db.Exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
      db.Exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
}

}  // namespace venkoip::board::sqlite
