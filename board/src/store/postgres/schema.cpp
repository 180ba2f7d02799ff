#include "store/postgres/schema.h"

#include <iterator>
#include <string>

namespace venkoip::board::postgres {

namespace {

// The advisory lock every board takes before it reads the schema version: a constant of the
// board's own, scoped to the database, released by the migrating transaction's end.
constexpr const char* kTakeMigrationLock = "SELECT pg_advisory_xact_lock(7310255126457409536)";

// Each entry takes the database from version i to i + 1. Never edit a released entry:
// databases in the field were made by it. Change the layout by appending one.
//
// The layout is SQLite's (see store/sqlite/schema.cpp) in PostgreSQL's types: identifiers
// and an operator's texts are bytea (any bytes, compared bytewise), times bigint milliseconds,
// counts bigint. A hook's key and a token's name come from the command line and may be any
// bytes too, so they are bytea where SQLite keeps them as TEXT (it checks no encoding);
// bytea also orders them bytewise, as SQLite does, whatever the database's collation. The
// report log has an id of its own (SQLite's rowid) for its repeats and pruning; event ids
// come from an identity sequence, never reused, also after a rollback.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the whole layout of SQLite's version 5.
    R"sql(
CREATE TABLE sites(
  id bytea PRIMARY KEY,
  first_seen bigint NOT NULL,
  last_report bigint NOT NULL,
  address text NOT NULL,
  interval_min bigint NOT NULL,
  reports bigint NOT NULL,
  state text NOT NULL,
  hold_until bigint NOT NULL DEFAULT 0,
  announced_address text NOT NULL DEFAULT '',
  address_event_at bigint NOT NULL DEFAULT 0,
  announced_interval bigint NOT NULL DEFAULT 0,
  interval_event_at bigint NOT NULL DEFAULT 0,
  conflict_since bigint NOT NULL DEFAULT 0,
  silenced_until bigint NOT NULL DEFAULT 0,
  silence_reason bytea NOT NULL DEFAULT ''
);
CREATE TABLE reports(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  site_id bytea NOT NULL,
  time bigint NOT NULL,
  address text NOT NULL,
  interval_min bigint NOT NULL,
  repeats bigint NOT NULL DEFAULT 0
);
CREATE INDEX reports_by_site ON reports(site_id, time);
CREATE INDEX reports_by_time ON reports(time);
CREATE TABLE addresses(
  site_id bytea NOT NULL,
  address text NOT NULL,
  first_seen bigint NOT NULL,
  last_seen bigint NOT NULL,
  PRIMARY KEY(site_id, address)
);
CREATE TABLE events(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  site_id bytea NOT NULL,
  kind text NOT NULL,
  time bigint NOT NULL,
  address text NOT NULL,
  previous_address text NOT NULL DEFAULT '',
  state text NOT NULL,
  value bigint NOT NULL DEFAULT 0,
  previous_value bigint NOT NULL DEFAULT 0,
  actor bytea NOT NULL DEFAULT '',
  detail bytea NOT NULL DEFAULT ''
);
CREATE INDEX events_by_site ON events(site_id, id);
CREATE INDEX events_by_time ON events(time);
CREATE TABLE outbox(
  sink bytea NOT NULL,
  class integer NOT NULL,
  event_id bigint NOT NULL,
  PRIMARY KEY(sink, class, event_id)
);
CREATE INDEX outbox_by_event ON outbox(event_id);
CREATE TABLE board(
  key text PRIMARY KEY,
  value bigint NOT NULL
);
CREATE TABLE tokens(
  hash text PRIMARY KEY,
  name bytea NOT NULL UNIQUE,
  role text NOT NULL,
  created bigint NOT NULL
);
)sql",
    // 1 -> 2: as SQLite's version 6, on the database's clock: the outbox rows' leases (which
    // board holds a row and until when; none: NULL), and one heartbeat per board, with when
    // the board wrote it (NULL once it stopped) and its connection's server process, which
    // together say whether it is listening now; the earlier heartbeat kept as a board.
    R"sql(
ALTER TABLE outbox ADD COLUMN leased_by text, ADD COLUMN lease_until timestamptz;
CREATE TABLE board_heartbeats(
  board_id text PRIMARY KEY,
  heartbeat bigint NOT NULL,
  started bigint NOT NULL,
  written timestamptz,
  backend integer
);
INSERT INTO board_heartbeats(board_id, heartbeat, started)
  SELECT 'earlier', value, value FROM board WHERE key = 'heartbeat';
DELETE FROM board WHERE key = 'heartbeat';
)sql",
    // 2 -> 3: boards that serve at once follow each other's writes. Every write of a site
    // sets its version to the writing transaction's id, and a forgotten site leaves a row
    // in `forgotten` likewise; a board reads what changed since the last transaction it
    // knows to have ended (see Follow in postgres_store.cpp).
    R"sql(
ALTER TABLE sites ADD COLUMN version bigint NOT NULL DEFAULT 0;
CREATE INDEX sites_by_version ON sites(version);
CREATE TABLE forgotten(
  id bytea PRIMARY KEY,
  version bigint NOT NULL,
  time bigint NOT NULL
);
CREATE INDEX forgotten_by_version ON forgotten(version);
)sql",
    // 3 -> 4: the report log partitioned by day (UTC days of the line's time), so that
    // pruning drops whole days instead of deleting line by line under load. The board that
    // prunes makes each day's partition ahead of it (see Prune in postgres_store.cpp); a line
    // of a day without one goes to reports_other, pruned line by line. The log so far is
    // moved there. Its ids continue from a sequence of their own.
    R"sql(
ALTER TABLE reports RENAME TO reports_unpartitioned;
ALTER INDEX reports_by_site RENAME TO reports_unpartitioned_by_site;
ALTER INDEX reports_by_time RENAME TO reports_unpartitioned_by_time;
CREATE SEQUENCE report_ids;
SELECT setval('report_ids', coalesce((SELECT max(id) FROM reports_unpartitioned), 0) + 1, false);
CREATE TABLE reports(
  id bigint NOT NULL DEFAULT nextval('report_ids'),
  site_id bytea NOT NULL,
  time bigint NOT NULL,
  address text NOT NULL,
  interval_min bigint NOT NULL,
  repeats bigint NOT NULL DEFAULT 0
) PARTITION BY RANGE (time);
CREATE INDEX reports_by_site ON reports(site_id, time);
CREATE TABLE reports_other PARTITION OF reports DEFAULT;
CREATE INDEX reports_other_by_time ON reports_other(time);
INSERT INTO reports SELECT id, site_id, time, address, interval_min, repeats
  FROM reports_unpartitioned;
DROP TABLE reports_unpartitioned;
)sql",
    // 4 -> 5: the start of every gap that a board event records, so that boards that start
    // together (an upgrade of both, a power cut) record one gap once, with one id.
    R"sql(
CREATE TABLE board_gaps(started bigint PRIMARY KEY);
)sql",
    // 5 -> 6: the hooks of every board that shares the database, each with when a board that
    // has it last said so; every event is queued for each of them. The hooks that events
    // already wait for are registered as of now.
    R"sql(
CREATE TABLE sinks(name bytea PRIMARY KEY, claimed timestamptz NOT NULL);
INSERT INTO sinks(name, claimed) SELECT DISTINCT sink, now() FROM outbox;
)sql",
    // 6 -> 7: as SQLite's version 7, for every board's DNS sink: the sinks, each with when a
    // board that has it last said so (as the hooks' `sinks`, apart from them: a DNS sink gets
    // no events, only this queue), the queue of sites per sink, each row's place in it drawn
    // from a sequence when the row is made, and the claims on the names.
    R"sql(
CREATE TABLE dns_sinks(name bytea PRIMARY KEY, claimed timestamptz NOT NULL);
CREATE SEQUENCE dns_queue_seq;
CREATE TABLE dns_queue(
  sink bytea NOT NULL,
  site bytea NOT NULL,
  generation bigint NOT NULL DEFAULT 1,
  seq bigint NOT NULL DEFAULT nextval('dns_queue_seq'),
  leased_by text,
  lease_until timestamptz,
  PRIMARY KEY(sink, site)
);
ALTER SEQUENCE dns_queue_seq OWNED BY dns_queue.seq;
CREATE INDEX dns_queue_by_seq ON dns_queue(sink, seq);
CREATE TABLE dns_claims(
  sink bytea NOT NULL,
  site bytea NOT NULL,
  label bytea NOT NULL,
  first_seen bigint NOT NULL,
  records text,
  PRIMARY KEY(sink, site)
);
CREATE INDEX dns_claims_by_label ON dns_claims(sink, label);
)sql",
    // 7 -> 8: the version of the write that last changed a site's address history, so that
    // a board following the others reads a history only where it changed since the record
    // it holds. The histories stored already are held by every board that loaded them.
    R"sql(
ALTER TABLE sites ADD COLUMN history_version bigint NOT NULL DEFAULT 0;
)sql",
};

static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

void Migrate(Connection& db) {
  db.Run("BEGIN");
  try {
    // A migration may rewrite large tables: it gets longer than the 30 s every other
    // statement gets (connection.cpp), still bounded. The lock wait is part of it: a board
    // that finds another one migrating waits for it rather than failing.
    db.Run("SET LOCAL statement_timeout = 600000");
    db.Run(kTakeMigrationLock);
    // to_regclass follows search_path, as every later statement does.
    const bool known = !db.Exec("SELECT to_regclass('board_migrations')").IsNull(0, 0);
    if (!known) {
      if (db.Exec("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = "
                  "current_schema()")
              .Int(0, 0) != 0) {
        throw StoreError(
            "the database holds tables but no board_migrations: not a board database (give "
            "the board a database, or a schema through search_path, of its own)");
      }
      db.Run("CREATE TABLE board_migrations(version integer PRIMARY KEY, "
             "applied timestamptz NOT NULL DEFAULT now())");
    }
    const std::int64_t version =
        db.Exec("SELECT coalesce(max(version), 0) FROM board_migrations").Int(0, 0);
    if (version > kSchemaVersion) {
      throw StoreError("the database has schema version " + std::to_string(version) +
                       ", newer than this board's " + std::to_string(kSchemaVersion) +
                       ": it was migrated by a newer board");
    }
    for (std::int64_t next = version; next < kSchemaVersion; ++next) {
      db.Run(kMigrations[next]);
      db.Exec("INSERT INTO board_migrations(version) VALUES($1::bigint)",
              Params().Int(next + 1));
    }
    db.Run("COMMIT");
  } catch (...) {
    db.Rollback();
    throw;
  }
}

}  // namespace venkoip::board::postgres
