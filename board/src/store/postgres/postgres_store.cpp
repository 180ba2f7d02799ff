#include "store/postgres/postgres_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/board_id.h"
#include "store/postgres/connection.h"
#include "store/postgres/schema.h"
#include "store/postgres/session.h"

// One board or several on one database, all serving at once.
//
// Unlike the SQLite engine, this one takes no lock that keeps a second board away: boards
// are meant to share the database. What keeps two writers from both making one transition
// is the contract's conditional commit: every write of a site's row sets its version to the
// writing transaction's id, and a known site's row is written only where its version and
// state are still those the change was judged from (UPDATE ... WHERE version = judged;
// under READ COMMITTED the server re-reads a row another transaction changed meanwhile
// before it decides); a new site is an INSERT that finds no row of that identifier. So of
// two boards that judged one site late, the second one's commit changes no row, fails whole
// with StoreConflict, and writes neither the transition nor its event; that board reads the
// site again before it judges it again.
//
// A board follows the others through the same versions: transaction ids grow, and every
// transaction with an id below the oldest one still running (the snapshot's xmin) has ended,
// so no row will ever appear below that horizon again. Follow reads the rows whose version
// lies between the last horizon and the current one, and the forgotten sites' rows alike;
// a transaction still running is read by a later Follow. A board knows the ids of its own
// commits (the version its writes returned) and leaves those out: with two boards serving,
// each reads only the other's half of the changes, not the whole of them twice over.
//
// The judging lease is a session-level advisory lock on the writer's connection: the server
// holds it exactly as long as that connection lives, so a board that stops, crashes or loses
// the database gives it up with no lease to wait out, and the next board that asks takes it.
//
// Boards share the outbox by leases on the database's clock (now()): a row is leased to the
// board that commits it, and Pending takes rows no other board holds with FOR UPDATE SKIP
// LOCKED in a short transaction of its own, so two boards reading at once take different
// rows. A board's heartbeat row records when it was written and the server process of its
// connection: a board that is still connected and wrote within kListening is listening.
//
// The DNS sinks of every board are registered in dns_sinks, and every commit that creates,
// forgets or changes the records of sites queues them for all of those sinks, in one
// statement of its pipeline (a commit with none of these sends none). A sink registered
// anew gets every stored site queued; so that no site created meanwhile is missed (by a
// commit that did not see the sink yet, and that this registration does not see either),
// the registration takes a lock on the queue that waits for the commits queueing at that
// moment and holds back those that come, which then queue for the new sink too.

namespace venkoip::board {

namespace {

using postgres::Connection;
using postgres::Params;
using postgres::Result;
using postgres::Session;

// Prune deletes in slices, each its own short transaction, so a large backlog never holds
// row locks for long and commits go on between the slices.
constexpr int kPruneSlice = 5000;
// DDL on the report log (a day's partition made or dropped) waits at most this long for the
// commits under way, since the commits that come meanwhile queue behind it; it is tried this
// many times, this far apart, and else left to the next prune.
constexpr int kLockWaitMs = 50;
// "2026-12-14": a day since 1970-01-01, as the log names it.
std::string Rfc3339Day(std::int64_t day) {
  const std::time_t seconds = static_cast<std::time_t>(day * 86'400);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}
constexpr int kLockAttempts = 40;
constexpr int kLockPauseMs = 100;

// As in the SQLite engine: a site's further reports within this span after a log line are
// counted on that line instead of each taking one.
constexpr TimeMs kLogWindowMs = 30'000;

// A span in milliseconds as an SQL interval ($n being a bigint).
std::string Millis(int n) {
  return "make_interval(secs => $" + std::to_string(n) + "::float8 / 1000)";
}

ApiToken ReadToken(const Result& r, int row) {
  return ApiToken{r.Bytes(row, 0), ParseRole(r.Bytes(row, 1)).value_or(Role::kRead),
                  r.Bytes(row, 2), r.Int(row, 3)};
}

State StateOr(const std::string& text, State fallback) {
  State state = fallback;
  ParseState(text, state);
  return state;
}

constexpr const char* kEventColumns =
    "e.id, e.site_id, e.kind, e.time, e.address, e.previous_address, e.state, e.value, "
    "e.previous_value, e.actor, e.detail";

Event ReadEvent(const Result& r, int row) {
  Event event{EventKind::kUp, r.Bytes(row, 1), r.Bytes(row, 4), r.Bytes(row, 5), State::kUp,
              r.Int(row, 3)};
  event.id = r.Int(row, 0);
  ParseEventKind(r.Bytes(row, 2), event.kind);
  event.state = StateOr(r.Bytes(row, 6), State::kUp);
  event.value = r.Int(row, 7);
  event.previous_value = r.Int(row, 8);
  event.actor = r.Bytes(row, 9);
  event.detail = r.Bytes(row, 10);
  return event;
}

// What removing a site deletes, each statement with the site's identifier as $1.
constexpr const char* kRemoveSite[] = {
    "DELETE FROM sites WHERE id = $1",
    "DELETE FROM reports WHERE site_id = $1",
    "DELETE FROM addresses WHERE site_id = $1",
    "DELETE FROM outbox WHERE event_id IN (SELECT id FROM events WHERE site_id = $1)",
    "DELETE FROM events WHERE site_id = $1",
};

// The report log's partitions are made this many days ahead of the server's today.
constexpr std::int64_t kDaysAhead = 2;
constexpr std::int64_t kDayMs = 86'400'000;

// One statement from pieces: the board's own names and numbers, never an outside text.
std::string Sql(std::initializer_list<std::string_view> pieces) {
  std::string sql;
  for (std::string_view piece : pieces) sql.append(piece);
  return sql;
}

// A removed site's trace for the other boards' Follow, with $1 its identifier.
constexpr const char* kRecordForgotten =
    "INSERT INTO forgotten(id, version, time) VALUES($1, pg_current_xact_id()::text::bigint, "
    "(extract(epoch FROM now()) * 1000)::bigint) ON CONFLICT(id) DO UPDATE SET "
    "version = excluded.version, time = excluded.time";

// Removes the hooks no board has claimed for $1 ms, with their queues; gives how many
// queued events went.
const std::string kDropUnclaimedSinks =
    "WITH gone AS (DELETE FROM sinks WHERE claimed < now() - " + Millis(1) +
    " RETURNING name), dropped AS (DELETE FROM outbox WHERE sink IN (SELECT name FROM gone) "
    "RETURNING 1) SELECT count(*) FROM dropped";

// Removes the DNS sinks no board has claimed for $1 ms, with their queues and claims, but
// never this board's own ($2); gives how many sinks went. Its lock on the queue, which it
// deletes from, comes before any row of dns_sinks: every transaction takes them in that
// order (see SetDnsSink).
const std::string kDropUnclaimedDnsSinks =
    "WITH gone AS (DELETE FROM dns_sinks WHERE claimed < now() - " + Millis(1) +
    " AND name <> ALL($2::bytea[]) RETURNING name), "
    "q AS (DELETE FROM dns_queue WHERE sink = ANY(ARRAY(SELECT name FROM gone))), "
    "c AS (DELETE FROM dns_claims WHERE sink = ANY(ARRAY(SELECT name FROM gone))) "
    "SELECT count(*) FROM gone";

// Queues the sites $1 for every registered DNS sink: one row per sink and site (the
// identifiers given once each: a row is changed at most once by one statement), a row
// already queued counting one more change and keeping its place and its lease.
constexpr const char* kQueueDns =
    "INSERT INTO dns_queue(sink, site) SELECT k.name, s.id FROM dns_sinks k, "
    "unnest($1::bytea[]) AS s(id) ON CONFLICT(sink, site) DO UPDATE SET "
    "generation = dns_queue.generation + 1";

// A board marks its DNS sink as claimed, and drops the sinks no board has claimed for
// kSinkKept, at the first commit after this span, not at every heartbeat: kSinkKept is a
// week, and the other commits carry no DNS statement at all.
constexpr std::chrono::minutes kDnsSinkRenewal{10};

// Held by the board that prunes, on its writing session (a constant of the board's own).
constexpr const char* kTakePruneLock = "SELECT pg_try_advisory_lock(7310255126457409538)::int";
constexpr const char* kReleasePruneLock = "SELECT pg_advisory_unlock(7310255126457409538)";
// Held by the board that judges the deadlines, on its writing session (likewise).
constexpr const char* kTakeJudgeLock = "SELECT pg_try_advisory_lock(7310255126457409539)::int";
constexpr const char* kReleaseJudgeLock = "SELECT pg_advisory_unlock(7310255126457409539)";
// A board that commits without following (a tool, a test) keeps at most this many of its own
// commits' ids; beyond it the oldest are read back by Follow like another board's.
constexpr std::size_t kOwnCommitsKept = 100'000;

// Every transaction with an id below this one has ended: read inside a REPEATABLE READ
// transaction, it is the horizon of that transaction's snapshot.
std::int64_t Horizon(Connection& db) {
  return db.Exec("SELECT pg_snapshot_xmin(pg_current_snapshot())::text::bigint").Int(0, 0);
}

// The address history of a site whose history is the one `held` holds: the current address
// was last seen at the site's last report, as a read of the store gives it.
void TakeHistory(Site& site, const Site& held) {
  site.addresses = held.addresses;
  for (AddressSeen& seen : site.addresses) {
    if (seen.address == site.address) seen.last_seen = std::max(seen.last_seen, site.last_report);
  }
  CompleteAddresses(site);
}

// The sites `where` chooses (a condition on s, with `params`), with their address
// histories, read in the caller's transaction. With `held`, a site whose history has not
// changed since the version this board holds takes the history held, and only the others'
// are read, by their identifiers; without, every history chosen is read. `held_out` gets,
// for each site read, what `held` gave for it.
std::vector<Site> ReadSites(Connection& db, const std::string& where, const Params& params,
                            const HeldSite& held = nullptr,
                            std::vector<const Site*>* held_out = nullptr) {
  std::vector<Site> sites;
  std::unordered_map<std::string, std::size_t> index;
  const Result all = db.Exec(
      "SELECT s.id, s.first_seen, s.last_report, s.address, s.interval_min, s.reports, "
      "s.state, s.hold_until, s.announced_address, s.address_event_at, "
      "s.announced_interval, s.interval_event_at, s.conflict_since, s.silenced_until, "
      "s.silence_reason, s.version, s.history_version FROM sites s WHERE " + where,
      params);
  sites.reserve(static_cast<std::size_t>(all.Rows()));
  for (int row = 0; row < all.Rows(); ++row) {
    Site site;
    site.id = all.Bytes(row, 0);
    site.first_seen = all.Int(row, 1);
    site.last_report = all.Int(row, 2);
    site.address = all.Bytes(row, 3);
    site.interval_min = static_cast<std::uint32_t>(all.Int(row, 4));
    site.reports = static_cast<std::uint64_t>(all.Int(row, 5));
    site.state = StateOr(all.Bytes(row, 6), State::kUp);
    site.hold_until = all.Int(row, 7);
    site.announced_address = all.Bytes(row, 8);
    site.address_event_at = all.Int(row, 9);
    site.announced_interval = static_cast<std::uint32_t>(all.Int(row, 10));
    site.interval_event_at = all.Int(row, 11);
    site.conflict_since = all.Int(row, 12);
    site.silenced_until = all.Int(row, 13);
    site.silence_reason = all.Bytes(row, 14);
    site.version = all.Int(row, 15);
    // Versions only grow, so a history written after the version held has a greater one.
    const Site* mine = held ? held(site.id) : nullptr;
    if (held_out != nullptr) held_out->push_back(mine);
    if (mine != nullptr && all.Int(row, 16) <= mine->version) {
      TakeHistory(site, *mine);
    } else {
      index.emplace(site.id, sites.size());
    }
    sites.push_back(std::move(site));
  }
  if (index.empty()) return sites;
  Params by_id;
  if (held) {
    std::vector<std::string> ids;
    ids.reserve(index.size());
    for (const auto& [id, at] : index) ids.push_back(id);
    by_id.ByteArrays(ids);
  }
  // As in the SQLite engine: the current address was last seen at the site's last report;
  // the current address first, then the most recently seen.
  const Result addresses = db.Exec(
      "SELECT a.site_id, a.address, a.first_seen, "
      "CASE WHEN a.address = s.address THEN greatest(a.last_seen, s.last_report) "
      "ELSE a.last_seen END AS seen, a.address = s.address AS current "
      "FROM addresses a JOIN sites s ON s.id = a.site_id WHERE " +
          (held ? std::string("s.id = ANY($1)") : where) +
          " ORDER BY a.site_id, current DESC, seen DESC",
      held ? by_id : params);
  for (int row = 0; row < addresses.Rows(); ++row) {
    auto it = index.find(addresses.Bytes(row, 0));
    if (it == index.end()) continue;
    Site& site = sites[it->second];
    if (site.addresses.size() >= kMaxAddresses) continue;
    site.addresses.push_back(
        AddressSeen{addresses.Bytes(row, 1), addresses.Int(row, 2), addresses.Int(row, 3)});
  }
  for (auto& [id, at] : index) CompleteAddresses(sites[at]);
  return sites;
}

std::int64_t ClampLimit(std::size_t limit) {
  return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
}

class PostgresStore final : public Store {
 public:
  PostgresStore(const std::string& conninfo, const StoreOptions& options)
      : board_(options.board.empty() ? NewBoardId() : options.board),
        lease_ms_(options.lease.count()),
        writer_(conninfo),
        reader_(conninfo),
        pruner_(conninfo) {
    try {
      postgres::Migrate(writer_.Get());
      // Connected now, as the writer is, while the board may still reach the server the way
      // it was started (a socket folder that the board's own user cannot enter, say).
      pruner_.Get();
    } catch (...) {
      writer_.Recover();
      throw;
    }
  }

  // A board that stops hands its rows and its judging to the other boards at once, and is
  // no longer taken for listening. A failure leaves the leases to end by themselves (the
  // judging lease with the connection, a moment later).
  ~PostgresStore() override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    try {
      writer_.Transaction([&](Connection& db) {
        if (judging_on_ == writer_.Connections()) db.Run(kReleaseJudgeLock);
        db.Exec("UPDATE outbox SET leased_by = NULL, lease_until = NULL WHERE leased_by = $1",
                Params().Text(board_));
        db.Exec("UPDATE dns_queue SET leased_by = NULL, lease_until = NULL WHERE leased_by = $1",
                Params().Text(board_));
        db.Exec("UPDATE board_heartbeats SET written = NULL WHERE board_id = $1",
                Params().Text(board_));
      });
    } catch (const StoreError& error) {
      std::fprintf(stderr, "venkoip-board: store: releasing the outbox: %s\n", error.what());
    }
  }

  std::vector<Site> LoadSites() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      // One snapshot for every query.
      db.Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      const std::int64_t horizon = Horizon(db);
      std::vector<Site> sites = ReadSites(db, "true", Params());
      db.Run("COMMIT");
      followed_ = horizon;
      // The snapshot saw every transaction it read whole, those above its horizon too: their
      // ids are left out of Follow like this board's own, so nothing read here is read again.
      std::lock_guard<std::mutex> own_guard(own_mutex_);
      for (const Site& site : sites) {
        if (site.version >= horizon) own_.push_back(site.version);
      }
      std::sort(own_.begin(), own_.end());
      own_.erase(std::unique(own_.begin(), own_.end()), own_.end());
      return sites;
    });
  }

  std::vector<Site> LoadSites(const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      db.Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      std::vector<Site> sites = ReadSites(db, "s.id = ANY($1)", Params().ByteArrays(ids));
      db.Run("COMMIT");
      return sites;
    });
  }

  SiteChanges Follow(const HeldSite& held) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      db.Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      const std::int64_t horizon = Horizon(db);
      std::vector<std::int64_t> own;
      {
        std::lock_guard<std::mutex> own_guard(own_mutex_);
        own = own_;
      }
      const Params range = Params().Int(followed_).Int(horizon);
      SiteChanges changes;
      changes.sites = ReadSites(db, "s.version >= $1 AND s.version < $2 AND s.version <> ALL($3)",
                                Params().Int(followed_).Int(horizon).Ints(own), held,
                                held ? &changes.held : nullptr);
      // A site forgotten and reported again is followed as the site it is now.
      const Result gone = db.Exec(
          "SELECT f.id FROM forgotten f WHERE f.version >= $1 AND f.version < $2 AND "
          "NOT EXISTS (SELECT 1 FROM sites s WHERE s.id = f.id AND s.version < $2)",
          range);
      db.Run("COMMIT");
      for (int row = 0; row < gone.Rows(); ++row) changes.forgotten.push_back(gone.Bytes(row, 0));
      followed_ = horizon;
      {
        // No later Follow reads below the horizon: those ids are done with.
        std::lock_guard<std::mutex> own_guard(own_mutex_);
        std::erase_if(own_, [horizon](std::int64_t xid) { return xid < horizon; });
      }
      return changes;
    });
  }

  // Registers this board's hooks (claimed now), drops the hooks no board claimed for
  // kSinkKept with their queues, and names the other boards' hooks.
  SinkRegistration SetSinks(const std::vector<std::string>& sinks) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    sinks_ = sinks;
    return writer_.Transaction([&](Connection& db) {
      SinkRegistration registration;
      db.Exec("INSERT INTO sinks(name, claimed) SELECT unnest($1::bytea[]), now() "
              "ON CONFLICT(name) DO UPDATE SET claimed = excluded.claimed",
              Params().ByteArrays(sinks));
      registration.dropped = static_cast<std::size_t>(
          db.Exec(kDropUnclaimedSinks, Params().Int(kSinkKept.count())).Int(0, 0));
      const Result others = db.Exec("SELECT name FROM sinks WHERE name <> ALL($1::bytea[]) "
                                    "ORDER BY name",
                                    Params().ByteArrays(sinks));
      for (int row = 0; row < others.Rows(); ++row) {
        registration.others.push_back(others.Bytes(row, 0));
      }
      return registration;
    });
  }

  // A sink registered already (by this board's earlier run or another board) is renewed and
  // nothing else. A sink met for the first time gets every stored site queued, in the order
  // of their first reports (nextval is taken after the sort), under a lock on the queue that
  // conflicts with the commits' inserts: the commits that queued before it have ended, so
  // their sites are read here, and those that come wait and then queue for this sink too.
  // Two boards registering at once take turns, and the second finds the sink registered.
  std::size_t SetDnsSink(const std::optional<std::string>& sink) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    if (!sink) {
      dns_sink_.reset();
      return 0;
    }
    const bool known = writer_.Transaction([&](Connection& db) {
      return db.Exec("UPDATE dns_sinks SET claimed = now() WHERE name = $1",
                     Params().Bytes(*sink)).Changed() == 1;
    });
    std::size_t queued = 0;
    if (!known) {
      queued = writer_.Transaction([&](Connection& db) -> std::size_t {
        db.Run("LOCK TABLE dns_queue IN SHARE ROW EXCLUSIVE MODE");
        db.Exec(kDropUnclaimedDnsSinks,
                Params().Int(kSinkKept.count()).ByteArrays({*sink}));
        const bool fresh = db.Exec("INSERT INTO dns_sinks(name, claimed) VALUES($1, now()) "
                                   "ON CONFLICT(name) DO NOTHING",
                                   Params().Bytes(*sink)).Changed() == 1;
        if (!fresh) {
          db.Exec("UPDATE dns_sinks SET claimed = now() WHERE name = $1", Params().Bytes(*sink));
          return 0;
        }
        return static_cast<std::size_t>(
            db.Exec("INSERT INTO dns_queue(sink, site, seq) SELECT $1, id, "
                    "nextval('dns_queue_seq') FROM sites ORDER BY first_seen, id "
                    "ON CONFLICT(sink, site) DO NOTHING",
                    Params().Bytes(*sink)).Changed());
      });
    }
    dns_sink_ = sink;
    return queued;
  }

  // As Pending: the rows are locked only while they are leased, in one statement; rows
  // another transaction is leasing, or queueing again, are skipped.
  std::vector<DnsQueued> DnsPending(const std::string& sink, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    return writer_.Transaction([&](Connection& db) {
      const Result r = db.Exec(
          "UPDATE dns_queue q SET leased_by = $2, lease_until = now() + " + Millis(4) +
              " FROM (SELECT site FROM dns_queue WHERE sink = $1 AND (leased_by IS NULL OR "
              "leased_by = $2 OR lease_until <= now()) ORDER BY seq LIMIT $3 "
              "FOR UPDATE SKIP LOCKED) AS p WHERE q.sink = $1 AND q.site = p.site "
              "RETURNING q.seq, q.site, q.generation",
          Params().Bytes(sink).Text(board_).Int(ClampLimit(limit)).Int(lease_ms_));
      std::vector<std::pair<std::int64_t, DnsQueued>> rows;
      for (int row = 0; row < r.Rows(); ++row) {
        rows.emplace_back(r.Int(row, 0), DnsQueued{r.Bytes(row, 1), r.Int(row, 2)});
      }
      std::sort(rows.begin(), rows.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<DnsQueued> queued;
      for (auto& [seq, row] : rows) queued.push_back(std::move(row));
      return queued;
    });
  }

  std::size_t DnsPendingCount(const std::string& sink) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      return static_cast<std::size_t>(
          db.Exec("SELECT count(*) FROM dns_queue WHERE sink = $1", Params().Bytes(sink))
              .Int(0, 0));
    });
  }

  std::vector<DnsClaim> DnsClaims(const std::string& sink,
                                  const std::vector<std::string>& labels) override {
    if (labels.empty()) return {};
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      const Result r = db.Exec(
          "SELECT label, site, first_seen, records FROM dns_claims WHERE sink = $1 AND "
          "label = ANY($2::bytea[]) ORDER BY label, first_seen, site",
          Params().Bytes(sink).ByteArrays(labels));
      std::vector<DnsClaim> claims;
      for (int row = 0; row < r.Rows(); ++row) {
        claims.push_back(DnsClaim{r.Bytes(row, 0), r.Bytes(row, 1), r.Int(row, 2),
                                  r.IsNull(row, 3) ? std::nullopt
                                                   : std::optional<std::string>(r.Bytes(row, 3))});
      }
      return claims;
    });
  }

  void DnsRecord(const std::string& sink, const DnsWrite& write) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Transaction([&](Connection& db) {
      postgres::Pipeline pipe(db);
      for (const DnsClaim& claim : write.claims) {
        pipe.Send("INSERT INTO dns_claims(sink, site, label, first_seen, records) "
                  "VALUES($1, $2, $3, $4, $5) ON CONFLICT(sink, site) DO UPDATE SET "
                  "label = excluded.label, first_seen = excluded.first_seen, "
                  "records = excluded.records",
                  Params().Bytes(sink).Bytes(claim.site).Bytes(claim.label)
                      .Int(claim.first_seen).OptionalText(claim.records));
      }
      if (!write.released.empty()) {
        pipe.Send("DELETE FROM dns_claims WHERE sink = $1 AND site = ANY($2::bytea[])",
                  Params().Bytes(sink).ByteArrays(write.released));
      }
      if (!write.taken.empty()) {
        std::vector<std::string> sites;
        std::vector<std::int64_t> generations;
        for (const DnsQueued& row : write.taken) {
          sites.push_back(row.site);
          generations.push_back(row.generation);
        }
        pipe.Send("DELETE FROM dns_queue q USING unnest($2::bytea[], $3::int8[]) AS "
                  "t(site, generation) WHERE q.sink = $1 AND q.site = t.site AND "
                  "q.generation = t.generation AND q.leased_by = $4",
                  Params().Bytes(sink).ByteArrays(sites).Ints(generations).Text(board_));
      }
      pipe.Sync();
    });
  }

  // A lost connection fails the commit like any other failure. When it is lost during the
  // COMMIT itself, the server may or may not have committed; the writer takes it as failed,
  // and the conditional writes make its next judgement from the reloaded state safe.
  void Commit(Batch& batch) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    const auto now = std::chrono::steady_clock::now();
    const bool renew_dns = !dns_renewed_ || now - *dns_renewed_ >= kDnsSinkRenewal;
    try {
      writer_.Transaction([&](Connection& db) {
        // Every statement of the batch goes through one pipeline: a few round trips for
        // the whole batch. The COMMIT follows only once every answer was read and checked.
        postgres::Pipeline pipe(db);
        std::vector<std::string> conflicts;
        for (SiteWrite& write : batch.sites) WriteSite(pipe, write, conflicts);
        std::unordered_map<std::string_view, TimeMs> created;  // site -> its first report
        for (const SiteWrite& write : batch.sites) {
          if (write.created) created.emplace(write.site.id, write.site.first_seen);
        }
        for (const Report& report : batch.reports) {
          auto first = created.find(report.site);
          LogReport(pipe, report, first != created.end() && first->second == report.time);
        }
        for (Event& event : batch.events) {
          // The event and its outbox rows, one per hook, in one statement. A board's gap is
          // recorded once by its start, whichever board sharing the store gets there first.
          const std::string insert =
              event.kind == EventKind::kBoard
                  ? "WITH g AS (INSERT INTO board_gaps(started) VALUES($8) "
                    "ON CONFLICT DO NOTHING RETURNING started), "
                    "e AS (INSERT INTO events(site_id, kind, time, address, "
                    "previous_address, state, value, previous_value, actor, detail) "
                    "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 FROM g RETURNING id), "
                  : "WITH e AS (INSERT INTO events(site_id, kind, time, address, "
                    "previous_address, state, value, previous_value, actor, detail) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id), ";
          // One row for every registered hook (this board's own always among them), born
          // leased to this board where it has the hook, free for the others' boards.
          pipe.Send(insert + "o AS (INSERT INTO outbox(sink, class, event_id, leased_by, lease_until) "
                    "SELECT k.name, $11, e.id, CASE WHEN k.name = ANY($12::bytea[]) THEN $13 END, "
                    "CASE WHEN k.name = ANY($12::bytea[]) THEN now() + " + Millis(14) + " END "
                    "FROM e, (SELECT name FROM sinks UNION SELECT unnest($12::bytea[])) AS k(name) "
                    "WHERE $15::int8 = 1) SELECT id FROM e",
                    Params()
                        .Bytes(event.site)
                        .Text(EventName(event.kind))
                        .Int(event.time)
                        .Text(event.address)
                        .Text(event.previous_address)
                        .Text(StateName(event.state))
                        .Int(event.value)
                        .Int(event.previous_value)
                        .Bytes(event.actor)
                        .Bytes(event.detail)
                        .Int(IsStateEvent(event.kind) ? 0 : 1)
                        .ByteArrays(sinks_)
                        .Text(board_)
                        .Int(lease_ms_)
                        .Int(event.deliver ? 1 : 0),
                    [&event](const Result& r) {
                      event.recorded = r.Rows() == 1;
                      event.id = event.recorded ? r.Int(0, 0) : 0;
                    });
        }
        for (const std::string& site : batch.forget) {
          for (const char* sql : kRemoveSite) pipe.Send(sql, Params().Bytes(site));
          pipe.Send(kRecordForgotten, Params().Bytes(site));
        }
        // For every board's DNS sinks, this board's own or not: one change per site and
        // commit, however many reasons the commit has.
        std::vector<std::string> dns;
        for (const SiteWrite& write : batch.sites) {
          if (write.created || write.records_changed) dns.push_back(write.site.id);
        }
        dns.insert(dns.end(), batch.forget.begin(), batch.forget.end());
        if (!dns.empty()) {
          std::sort(dns.begin(), dns.end());
          dns.erase(std::unique(dns.begin(), dns.end()), dns.end());
          pipe.Send(kQueueDns, Params().ByteArrays(dns));
        }
        if (batch.heartbeat != 0 && renew_dns) {
          pipe.Send(kDropUnclaimedDnsSinks,
                    Params().Int(kSinkKept.count()).ByteArrays(OwnDnsSink()));
          if (dns_sink_) {
            pipe.Send("UPDATE dns_sinks SET claimed = now() WHERE name = $1",
                      Params().Bytes(*dns_sink_));
          }
        }
        if (batch.heartbeat != 0) {
          pipe.Send("INSERT INTO board_heartbeats(board_id, heartbeat, started, written, "
                    "backend) VALUES($1, $2, $2, now(), pg_backend_pid()) "
                    "ON CONFLICT(board_id) DO UPDATE SET heartbeat = excluded.heartbeat, "
                    "written = excluded.written, backend = excluded.backend",
                    Params().Text(board_).Int(batch.heartbeat));
          pipe.Send("DELETE FROM board_heartbeats WHERE board_id <> $1 AND heartbeat < $2",
                    Params().Text(board_).Int(batch.heartbeat - kHeartbeatKept.count()));
          // This board's hooks stay registered while it runs.
          pipe.Send("UPDATE sinks SET claimed = now() WHERE name = ANY($1::bytea[])",
                    Params().ByteArrays(sinks_));
          pipe.Send(kDropUnclaimedSinks, Params().Int(kSinkKept.count()));
        }
        pipe.Sync();
        if (!conflicts.empty()) throw StoreConflict(std::move(conflicts));
      });
    } catch (...) {
      for (Event& event : batch.events) event.id = 0;
      // As in the SQLite engine: memory stays as it was while the database may hold less
      // history than it, so these sites' next write carries their whole address history.
      for (const SiteWrite& write : batch.sites) rewrite_history_.insert(write.site.id);
      throw;
    }
    if (!rewrite_history_.empty()) {
      for (const SiteWrite& write : batch.sites) rewrite_history_.erase(write.site.id);
    }
    if (batch.heartbeat != 0 && renew_dns) dns_renewed_ = now;
    // Every site the commit wrote carries its transaction's id: Follow need not read them.
    if (!batch.sites.empty()) {
      std::lock_guard<std::mutex> own_guard(own_mutex_);
      if (own_.size() >= kOwnCommitsKept) own_.erase(own_.begin());
      own_.push_back(batch.sites.front().site.version);
    }
  }

  // The connection that holds the lease is asked whether it still lives (a round trip a
  // follow): a connection the server ended took the lease with it, and another board may
  // hold it now. A connection found lost is made anew, and the lease asked for on it.
  bool Judging() override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    auto ask = [this] {
      Connection& db = writer_.Get();
      if (judging_on_ == writer_.Connections()) {
        db.Exec("SELECT 1");
        return true;
      }
      if (db.Exec(kTakeJudgeLock).Int(0, 0) == 0) return false;
      judging_on_ = writer_.Connections();
      return true;
    };
    try {
      return ask();
    } catch (const StoreError&) {
      const bool lost = writer_.Lost();
      writer_.Recover();
      if (!lost) throw;
    }
    try {
      return ask();
    } catch (...) {
      writer_.Recover();
      throw;
    }
  }

  std::optional<TimeMs> ServerNow() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([](Connection& db) {
      return db.Exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint").Int(0, 0);
    });
  }

  std::optional<TimeMs> LastHeartbeat() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) -> std::optional<TimeMs> {
      const Result r = db.Exec(
          "SELECT max(heartbeat), coalesce(bool_or(board_id <> $1 AND written > now() - " +
              Millis(2) +
              " AND backend IN (SELECT pid FROM pg_stat_activity)), false)::int::int8 "
              "FROM board_heartbeats",
          Params().Text(board_).Int(kListening.count()));
      if (r.IsNull(0, 0) || r.Int(0, 1) != 0) return std::nullopt;
      return r.Int(0, 0);
    });
  }

  // The rows are locked only for this short transaction; the lease is what keeps them
  // with this board afterwards, and rows another transaction is leasing are skipped.
  std::vector<Event> Pending(const std::string& sink, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    return writer_.Transaction([&](Connection& db) {
      const Result r = db.Exec(std::string("SELECT ") + kEventColumns +
                                   " FROM outbox o JOIN events e ON e.id = o.event_id "
                                   "WHERE o.sink = $1 AND (o.leased_by IS NULL OR "
                                   "o.leased_by = $2 OR o.lease_until <= now()) "
                                   "ORDER BY o.class, o.event_id LIMIT $3 "
                                   "FOR UPDATE OF o SKIP LOCKED",
                               Params().Bytes(sink).Text(board_).Int(ClampLimit(limit)));
      std::vector<Event> events;
      std::vector<std::int64_t> ids;
      for (int row = 0; row < r.Rows(); ++row) {
        events.push_back(ReadEvent(r, row));
        ids.push_back(events.back().id);
      }
      if (!ids.empty()) {
        db.Exec("UPDATE outbox SET leased_by = $2, lease_until = now() + " + Millis(4) +
                    " WHERE sink = $1 AND event_id = ANY($3)",
                Params().Bytes(sink).Text(board_).Ints(ids).Int(lease_ms_));
      }
      return events;
    });
  }

  std::size_t PendingCount(const std::string& sink) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      return static_cast<std::size_t>(
          db.Exec("SELECT count(*) FROM outbox WHERE sink = $1", Params().Bytes(sink))
              .Int(0, 0));
    });
  }

  void Acknowledge(const std::string& sink, const std::vector<std::int64_t>& ids) override {
    if (ids.empty()) return;
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Transaction([&](Connection& db) {
      db.Exec("DELETE FROM outbox WHERE sink = $1 AND event_id = ANY($2) AND leased_by = $3",
              Params().Bytes(sink).Ints(ids).Text(board_));
    });
  }

  std::vector<LoggedReport> Reports(const std::string& site, TimeMs since,
                                    std::size_t limit) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      const Result r = db.Exec(
          "SELECT time, address, interval_min, repeats FROM reports "
          "WHERE site_id = $1 AND time >= $2 ORDER BY time DESC, id DESC LIMIT $3",
          Params().Bytes(site).Int(since).Int(ClampLimit(limit)));
      std::vector<LoggedReport> reports;
      for (int row = r.Rows() - 1; row >= 0; --row) {
        reports.push_back(LoggedReport{r.Int(row, 0), r.Bytes(row, 1),
                                       static_cast<std::uint32_t>(r.Int(row, 2)),
                                       static_cast<std::uint64_t>(r.Int(row, 3))});
      }
      return reports;
    });
  }

  std::vector<Event> Events(const std::string& site, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) {
      const Result r = db.Exec(std::string("SELECT ") + kEventColumns +
                                   " FROM events e WHERE e.site_id = $1 ORDER BY e.id DESC "
                                   "LIMIT $2",
                               Params().Bytes(site).Int(ClampLimit(limit)));
      std::vector<Event> events;
      for (int row = r.Rows() - 1; row >= 0; --row) events.push_back(ReadEvent(r, row));
      return events;
    });
  }

  // The report log goes by whole days: each day's partition is made ahead of it, and one
  // wholly before `before` is dropped in one short transaction (its lines counted first),
  // so pruning under load deletes no line one by one. Lines that landed in reports_other
  // (a day without its partition) go in slices, as events, addresses and forgotten sites do.
  std::size_t Prune(TimeMs before, const std::function<bool()>& between) override {
    // Each slice is one statement, its own transaction.
    const char* slices[] = {
        "DELETE FROM reports_other WHERE ctid = ANY(ARRAY(SELECT ctid FROM reports_other "
        "WHERE time < $1 LIMIT $2))",
        "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time < $1 AND NOT EXISTS "
        "(SELECT 1 FROM outbox WHERE outbox.event_id = events.id) LIMIT $2)",
        "DELETE FROM addresses WHERE (site_id, address) IN (SELECT a.site_id, a.address "
        "FROM addresses a WHERE a.last_seen < $1 AND NOT EXISTS (SELECT 1 FROM sites "
        "WHERE sites.id = a.site_id AND sites.address = a.address) LIMIT $2)",
        "DELETE FROM forgotten WHERE id IN (SELECT id FROM forgotten WHERE time < $1 LIMIT $2)",
    };
    // One board prunes at a time: a board that finds the lock taken leaves the work to the
    // holder. The lock is the pruning session's, so a board that dies releases it.
    if (!Pruning([](Connection& db) { return db.Exec(kTakePruneLock).Int(0, 0) != 0; })) return 0;
    struct Release {
      PostgresStore& store;
      ~Release() {
        std::lock_guard<std::mutex> guard(store.pruner_mutex_);
        try {
          if (!store.pruner_.Lost()) store.pruner_.Get().Exec(kReleasePruneLock);
        } catch (const StoreError&) {
          store.pruner_.Recover();
        }
      }
    } release{*this};

    MakeDays();
    std::size_t deleted = 0;
    for (const auto& [day, name] : Days()) {
      if ((day + 1) * kDayMs > before) continue;
      // A day goes whole, counted as the planner estimates its lines (counting them would
      // read the whole day); a day that cannot be dropped now is tried at the next prune,
      // and the days after it are still tried.
      try {
        const auto lines = Pruning([&](Connection& db) {
          return db.Exec("SELECT greatest(reltuples, 0)::int8 FROM pg_class WHERE oid = "
                         "to_regclass($1)",
                         Params().Text(name)).Int(0, 0);
        });
        // Detached first: that changes the catalog only, so the log is locked for a moment.
        // The day's files go with the DROP that follows, which locks the detached day alone.
        using std::chrono::steady_clock;
        const auto start = steady_clock::now();
        const bool attached = Pruning([&](Connection& db) {
          return db.Exec("SELECT count(*) FROM pg_inherits WHERE inhrelid = to_regclass($1)",
                         Params().Text(name)).Int(0, 0) != 0;
        });
        if (attached && !Briefly([&](Connection& db) {
              db.Run(Sql({"ALTER TABLE reports DETACH PARTITION ", name}).c_str());
            })) {
          continue;
        }
        const auto detached = steady_clock::now();
        Pruning([&](Connection& db) { db.Run(Sql({"DROP TABLE ", name}).c_str()); });
        deleted += static_cast<std::size_t>(lines);
        auto ms = [](steady_clock::duration span) {
          return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
        };
        std::fprintf(stderr, "venkoip-board: store: dropped the report log of %s (about %lld lines): "
                             "detached in %lld ms, its files gone %lld ms later\n",
                     Rfc3339Day(day).c_str(), static_cast<long long>(lines), ms(detached - start),
                     ms(steady_clock::now() - detached));
      } catch (const StoreError& error) {
        std::fprintf(stderr, "venkoip-board: store: dropping %s: %s\n", name.c_str(), error.what());
      }
      if (!between()) return deleted;
    }
    for (const char* sql : slices) {
      for (;;) {
        const std::int64_t changes = Pruning([&](Connection& db) {
          return db.Exec(sql, Params().Int(before).Int(kPruneSlice)).Changed();
        });
        deleted += static_cast<std::size_t>(changes);
        if (!between()) return deleted;
        if (changes < kPruneSlice) break;
      }
    }
    return deleted;
  }

  bool Forget(const std::string& site) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    return writer_.Transaction([&](Connection& db) {
      const bool existed = Remove(db, site);
      if (existed) db.Exec(kQueueDns, Params().ByteArrays({site}));
      return existed;
    });
  }

  void AddToken(const ApiToken& token) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Transaction([&](Connection& db) {
      if (db.Exec("SELECT count(*) FROM tokens WHERE name = $1", Params().Bytes(token.name))
              .Int(0, 0) != 0) {
        throw StoreError("a token named \"" + token.name + "\" exists already");
      }
      db.Exec("INSERT INTO tokens(hash, name, role, created) VALUES($1, $2, $3, $4)",
              Params().Text(token.hash).Bytes(token.name).Text(RoleName(token.role))
                  .Int(token.created));
    });
  }

  std::optional<ApiToken> FindToken(const std::string& hash) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([&](Connection& db) -> std::optional<ApiToken> {
      const Result r = db.Exec("SELECT name, role, hash, created FROM tokens WHERE hash = $1",
                               Params().Text(hash));
      if (r.Rows() == 0) return std::nullopt;
      return ReadToken(r, 0);
    });
  }

  std::vector<ApiToken> Tokens() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    return reader_.Read([](Connection& db) {
      const Result r = db.Exec("SELECT name, role, hash, created FROM tokens ORDER BY name");
      std::vector<ApiToken> tokens;
      for (int row = 0; row < r.Rows(); ++row) tokens.push_back(ReadToken(r, row));
      return tokens;
    });
  }

  bool RemoveToken(const std::string& name) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    return writer_.Transaction([&](Connection& db) {
      return db.Exec("DELETE FROM tokens WHERE name = $1", Params().Bytes(name)).Changed() > 0;
    });
  }

 private:
  // Queues the site's write; a site not as the change was judged from (another board
  // created, changed or forgot it meanwhile) writes no row and is added to `conflicts`.
  void WriteSite(postgres::Pipeline& pipe, SiteWrite& write,
                 std::vector<std::string>& conflicts) {
    const Site& site = write.site;
    auto written = [&write, &conflicts](const Result& r) {
      if (r.Rows() == 1) {
        write.site.version = r.Int(0, 0);
      } else {
        conflicts.push_back(write.site.id);
      }
    };
    // Whether this write stores the site's address history; the row then records its
    // version as the history's.
    const bool history =
        write.created || write.history_changed || rewrite_history_.count(site.id) != 0;
    if (write.created) {
      pipe.Send("INSERT INTO sites(id, first_seen, last_report, address, interval_min, "
                "reports, state, hold_until, announced_address, address_event_at, "
                "announced_interval, interval_event_at, conflict_since, silenced_until, "
                "silence_reason, version, history_version) VALUES($1, $2, $3, $4, $5, $6, $7, "
                "$8, $9, $10, $11, $12, $13, $14, $15, pg_current_xact_id()::text::bigint, "
                "pg_current_xact_id()::text::bigint) "
                "ON CONFLICT(id) DO NOTHING RETURNING version",
                Params()
                    .Bytes(site.id)
                    .Int(site.first_seen)
                    .Int(site.last_report)
                    .Text(site.address)
                    .Int(site.interval_min)
                    .Int(static_cast<std::int64_t>(site.reports))
                    .Text(StateName(site.state))
                    .Int(site.hold_until)
                    .Text(site.announced_address)
                    .Int(site.address_event_at)
                    .Int(site.announced_interval)
                    .Int(site.interval_event_at)
                    .Int(site.conflict_since)
                    .Int(site.silenced_until)
                    .Bytes(site.silence_reason),
                written);
    } else {
      // A change, not a copy: the count is added to, the last report never goes back, and
      // only a row still at the version and state the change was judged from is written.
      pipe.Send(
          "UPDATE sites SET reports = reports + $2, last_report = greatest(last_report, $3), "
          "address = $4, interval_min = $5, state = $6, hold_until = $7, "
          "announced_address = $8, address_event_at = $9, announced_interval = $11, "
          "interval_event_at = $12, conflict_since = $13, silenced_until = $14, "
          "silence_reason = $15, version = pg_current_xact_id()::text::bigint, "
          "history_version = CASE WHEN $17::int8 = 1 THEN pg_current_xact_id()::text::bigint "
          "ELSE history_version END "
          "WHERE id = $1 AND state = $10 AND version = $16 RETURNING version",
          Params()
              .Bytes(site.id)
              .Int(static_cast<std::int64_t>(write.reports_added))
              .Int(site.last_report)
              .Text(site.address)
              .Int(site.interval_min)
              .Text(StateName(site.state))
              .Int(site.hold_until)
              .Text(site.announced_address)
              .Int(site.address_event_at)
              .Text(StateName(write.judged_from))
              .Int(site.announced_interval)
              .Int(site.interval_event_at)
              .Int(site.conflict_since)
              .Int(site.silenced_until)
              .Bytes(site.silence_reason)
              .Int(site.version)
              .Int(history ? 1 : 0),
          written);
    }
    if (!history) return;
    for (const AddressSeen& seen : site.addresses) {
      pipe.Send("INSERT INTO addresses(site_id, address, first_seen, last_seen) "
                "VALUES($1, $2, $3, $4) ON CONFLICT(site_id, address) DO UPDATE SET "
                "last_seen = greatest(addresses.last_seen, excluded.last_seen)",
                Params().Bytes(site.id).Text(seen.address).Int(seen.first_seen)
                    .Int(seen.last_seen));
    }
    // A full history made room for this address: the one it dropped goes from the store
    // too, so that a flood of addresses for one site cannot grow the table.
    if (site.addresses.size() >= kMaxAddresses) {
      pipe.Send("DELETE FROM addresses WHERE site_id = $1 AND address NOT IN "
                "(SELECT jsonb_array_elements_text($2::jsonb))",
                Params().Bytes(site.id).Text(AddressList(site)));
    }
  }

  // A line of the site's log, or one more repeat on its latest line when that is recent:
  // one statement either way. A site's first report has no earlier line.
  static void LogReport(postgres::Pipeline& pipe, const Report& report, bool first) {
    Params params;
    params.Bytes(report.site).Int(report.time).Text(report.address).Int(report.interval_min);
    if (first) {
      pipe.Send("INSERT INTO reports(site_id, time, address, interval_min) "
                "VALUES($1, $2, $3, $4)",
                params);
      return;
    }
    // The latest line is found through the site's index in each partition; the update looks
    // only in the partitions of the window.
    pipe.Send("WITH latest AS (SELECT id, time FROM reports WHERE site_id = $1 "
              "ORDER BY time DESC, id DESC LIMIT 1), "
              "repeated AS (UPDATE reports r SET repeats = r.repeats + 1 FROM latest "
              "WHERE r.site_id = $1 AND r.time > $5 AND r.time = latest.time AND "
              "r.id = latest.id RETURNING 1) "
              "INSERT INTO reports(site_id, time, address, interval_min) "
              "SELECT $1, $2, $3, $4 WHERE NOT EXISTS (SELECT 1 FROM repeated)",
              params.Int(report.time - kLogWindowMs));
  }

  // Runs `body` on the pruning session, which a failure leaves rolled back.
  template <class Body>
  auto Pruning(Body&& body) -> decltype(body(std::declval<Connection&>())) {
    std::lock_guard<std::mutex> guard(pruner_mutex_);
    try {
      return body(pruner_.Get());
    } catch (...) {
      pruner_.Recover();
      throw;
    }
  }

  // Runs `body` (DDL on the report log, which locks the whole log while it runs) in a
  // transaction on the pruning session that waits at most kLockWaitMs for the commits under
  // way, and tries again while they keep the log busy: the commits that queue behind it wait
  // no longer than that. Returns whether it ran; throws what is no lock's fault.
  bool Briefly(const std::function<void(Connection&)>& body) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kLockPauseMs));
      try {
        Pruning([&](Connection& db) {
          db.Run("BEGIN");
          db.Run(Sql({"SET LOCAL lock_timeout = ", std::to_string(kLockWaitMs)}).c_str());
          body(db);
          Session::Commit(db);
        });
        return true;
      } catch (const StoreError& error) {
        if (std::string_view(error.what()).find("lock timeout") == std::string_view::npos) throw;
      }
    }
    return false;
  }

  // Runs `body` on the writing session, which a failure leaves rolled back.
  template <class Body>
  auto Writing(Body&& body) -> decltype(body(std::declval<Connection&>())) {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    try {
      return body(writer_.Get());
    } catch (...) {
      writer_.Recover();
      throw;
    }
  }

  // Makes the partitions of the report log for the server's today and the days after it
  // that do not exist yet, each in a transaction of its own. Lines of such a day that
  // arrived before its partition move into it.
  void MakeDays() {
    const std::int64_t today = Pruning([](Connection& db) {
      return db.Exec("SELECT floor(extract(epoch FROM now()) * 1000 / 86400000)::bigint").Int(0, 0);
    });
    for (std::int64_t day = today; day <= today + kDaysAhead; ++day) {
      const std::string name = "reports_day_" + std::to_string(day);
      const std::string from = std::to_string(day * kDayMs);
      const std::string to = std::to_string((day + 1) * kDayMs);
      const bool exists = Pruning([&](Connection& db) {
        return db.Exec("SELECT (to_regclass($1) IS NOT NULL)::int", Params().Text(name)).Int(0, 0) != 0;
      });
      if (exists) continue;
      Briefly([&](Connection& db) {
        // No line may land in the default partition between the move and the new partition
        // (the writers commit beside this session): the default partition is held meanwhile.
        db.Run("LOCK TABLE reports_other IN ACCESS EXCLUSIVE MODE");
        db.Run(Sql({"CREATE TEMPORARY TABLE moving ON COMMIT DROP AS WITH moved AS (DELETE FROM "
                    "reports_other WHERE time >= ", from, " AND time < ", to,
                    " RETURNING *) SELECT * FROM moved"})
                   .c_str());
        db.Run(Sql({"CREATE TABLE ", name, " PARTITION OF reports FOR VALUES FROM (", from,
                    ") TO (", to, ")"})
                   .c_str());
        db.Run("INSERT INTO reports SELECT * FROM moving");
      });
    }
  }

  // The report log's day partitions: the day (since 1970-01-01) and the table's name.
  std::vector<std::pair<std::int64_t, std::string>> Days() {
    return Pruning([](Connection& db) {
      // Attached to the log, or left detached by a prune whose DROP failed.
      const Result r = db.Exec(
          "SELECT c.relname::text FROM pg_class c WHERE c.relkind = 'r' AND "
          "c.relnamespace = (SELECT relnamespace FROM pg_class WHERE oid = to_regclass('reports')) "
          "AND c.relname::text ~ '^reports_day_[0-9]+$' ORDER BY 1");
      std::vector<std::pair<std::int64_t, std::string>> days;
      for (int row = 0; row < r.Rows(); ++row) {
        std::string name = r.Bytes(row, 0);
        days.emplace_back(std::stoll(name.substr(std::string_view("reports_day_").size())),
                          std::move(name));
      }
      return days;
    });
  }

  std::vector<std::string> OwnDnsSink() const {
    return dns_sink_ ? std::vector<std::string>{*dns_sink_} : std::vector<std::string>{};
  }

  // Deletes a site and everything kept about it, inside the caller's transaction; false when
  // nothing was there.
  static bool Remove(Connection& db, const std::string& site) {
    bool existed = false;
    for (const char* sql : kRemoveSite) {
      if (db.Exec(sql, Params().Bytes(site)).Changed() > 0) existed = true;
    }
    if (existed) db.Exec(kRecordForgotten, Params().Bytes(site));
    return existed;
  }

  const std::string board_;  // this board's identity
  const std::int64_t lease_ms_;
  std::mutex writer_mutex_;
  Session writer_;
  std::mutex reader_mutex_;
  Session reader_;
  // Pruning has a session of its own, so that the writer never waits behind it.
  std::mutex pruner_mutex_;
  Session pruner_;
  std::int64_t followed_ = 0;  // Follow's horizon (under reader_mutex_)
  // The ids of transactions Follow may still meet and need not read, oldest first: this
  // board's commits, and those LoadSites read whole.
  std::mutex own_mutex_;
  std::vector<std::int64_t> own_;
  // The writer's connection (its count, see Session::Connections) that holds the judging
  // lease; 0: none does (under writer_mutex_).
  std::uint64_t judging_on_ = 0;
  // Sites whose address history must be written whole at their next write (see Commit).
  std::unordered_set<std::string> rewrite_history_;  // under writer_mutex_
  std::vector<std::string> sinks_;                   // under writer_mutex_
  std::optional<std::string> dns_sink_;              // under writer_mutex_
  // When this board last renewed its DNS sink (see kDnsSinkRenewal); under writer_mutex_.
  std::optional<std::chrono::steady_clock::time_point> dns_renewed_;
};

}  // namespace

int PostgresSchemaVersion() { return postgres::kSchemaVersion; }

std::unique_ptr<Store> OpenPostgresStore(const std::string& conninfo,
                                         const StoreOptions& options) {
  return std::make_unique<PostgresStore>(conninfo, options);
}

}  // namespace venkoip::board
