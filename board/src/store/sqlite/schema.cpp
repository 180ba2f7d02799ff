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
    // 2 -> 3: what the rules keep per site beyond its state (a hold after the board's
    // absence, the address last announced and when, a conflict since when), repeats counted on a log line, events
    // with ids never reused (AUTOINCREMENT) and the fields of the newer kinds, the outbox
    // (one row per event and hook until the hook has taken it, state events first), and the
    // board's own values (its heartbeat). The address and the interval last announced are
    // those of the last report.
    R"sql(
ALTER TABLE sites ADD COLUMN hold_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sites ADD COLUMN announced_address TEXT NOT NULL DEFAULT '';
ALTER TABLE sites ADD COLUMN address_event_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sites ADD COLUMN announced_interval INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sites ADD COLUMN interval_event_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sites ADD COLUMN conflict_since INTEGER NOT NULL DEFAULT 0;
UPDATE sites SET announced_address = address, announced_interval = interval_min;
ALTER TABLE reports ADD COLUMN repeats INTEGER NOT NULL DEFAULT 0;
CREATE TABLE events_3(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id BLOB NOT NULL,
  kind TEXT NOT NULL,
  time INTEGER NOT NULL,
  address TEXT NOT NULL,
  state TEXT NOT NULL,
  previous_address TEXT NOT NULL DEFAULT '',
  value INTEGER NOT NULL DEFAULT 0,
  previous_value INTEGER NOT NULL DEFAULT 0
);
INSERT INTO events_3(id, site_id, kind, time, address, state, previous_address)
  SELECT id, site_id, kind, time, address, state, previous_address FROM events;
DROP TABLE events;
ALTER TABLE events_3 RENAME TO events;
CREATE INDEX events_by_site ON events(site_id, id);
CREATE INDEX events_by_time ON events(time);
CREATE TABLE outbox(
  sink TEXT NOT NULL,
  class INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  PRIMARY KEY(sink, class, event_id)
) WITHOUT ROWID;
CREATE INDEX outbox_by_event ON outbox(event_id);
CREATE TABLE board(
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // 3 -> 4: API tokens, kept as their SHA-256, with a name and a role.
    R"sql(
CREATE TABLE tokens(
  hash TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  created INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // 4 -> 5: an operator's silence of a site (until when, why), and who made an action event
    // with its text (a silence's reason, a forget's identifier or selection).
    R"sql(
ALTER TABLE sites ADD COLUMN silenced_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sites ADD COLUMN silence_reason BLOB NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN actor BLOB NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN detail BLOB NOT NULL DEFAULT '';
)sql",
    // 5 -> 6: the outbox rows' leases (which board holds a row, until when in milliseconds
    // of the system clock; none: NULL and 0), and one heartbeat per board instead of one
    // value for all, the file's earlier heartbeat kept as a board of its own.
    R"sql(
ALTER TABLE outbox ADD COLUMN leased_by TEXT;
ALTER TABLE outbox ADD COLUMN lease_until INTEGER NOT NULL DEFAULT 0;
CREATE TABLE board_heartbeats(
  board_id TEXT PRIMARY KEY,
  heartbeat INTEGER NOT NULL,
  started INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO board_heartbeats(board_id, heartbeat, started)
  SELECT 'earlier', value, value FROM board WHERE key = 'heartbeat';
DELETE FROM board WHERE key = 'heartbeat';
)sql",
    // 6 -> 7: the DNS sink, its queue and its names' claims. `dns_sinks` holds the one sink
    // the sites were queued for (a sink not there yet gets every site queued). The queue has
    // one row per sink and site, whose generation each change of the site moves; its rowid
    // is its place in the queue, given when the row is made (a row changed again keeps it).
    // A claim is a site's hold on its label under the sink's zone, with what was last
    // published there by the site that holds the name (NULL for the others).
    R"sql(
CREATE TABLE dns_sinks(
  name TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE dns_queue(
  seq INTEGER PRIMARY KEY,
  sink TEXT NOT NULL,
  site BLOB NOT NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  leased_by TEXT,
  lease_until INTEGER NOT NULL DEFAULT 0,
  UNIQUE(sink, site)
);
CREATE TABLE dns_claims(
  sink TEXT NOT NULL,
  site BLOB NOT NULL,
  label BLOB NOT NULL,
  first_seen INTEGER NOT NULL,
  records TEXT,
  PRIMARY KEY(sink, site)
) WITHOUT ROWID;
CREATE INDEX dns_claims_by_label ON dns_claims(sink, label);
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
