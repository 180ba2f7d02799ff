#include "store/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include "store/board_id.h"
#include "store/sqlite/database.h"
#include "store/sqlite/schema.h"

namespace venkoip::board {

namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::ResetOnExit;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Prune deletes in slices, each its own transaction, so that a large backlog never holds the
// write lock for long and group commits go on between the slices.
constexpr int kPruneSlice = 5000;

// A known site's further reports within this span after a log line are counted on that line
// instead of each taking one: a flood of reports cannot fill the disk.
constexpr TimeMs kLogWindowMs = 30'000;

// The writer's page cache. With many sites every report touches a few pages spread over
// the site table and the log's index; kept in memory, they are read once, not at each
// commit. A limit, not an allocation: the cache grows only as far as the file.
constexpr int kWriterCacheKiB = 64 * 1024;

// Checkpoints (copying the log's pages back into the database file, with a sync of that
// file) run on a thread of their own, off the commit path, once this many pages wait in
// the log that are not copied yet. The log starts over from its beginning only when a
// transaction begins with all of it copied, which a busy writer never sees; so once the
// log holds kRestartPages, the writer copies the little that is left itself, right after
// its commit, and its next transaction starts the log over. The log stays bounded.
constexpr int kCheckpointPages = 4000;  // 16 MiB of 4 KiB pages
constexpr int kRestartPages = 16000;    // 64 MiB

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

// Copies what it can of the log into the database without waiting for anyone; returns the
// log's size and how much of it is now in the database (both in pages), or -1 when busy.
std::pair<int, int> CheckpointPassive(sqlite3* db) {
  int log = -1;
  int done = -1;
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) !=
      SQLITE_OK) {
    return {-1, -1};
  }
  return {log, done};
}

// A row of (name, role, hash, created). A role this build does not know reads as `read`,
// the lesser one.
ApiToken ReadToken(const Statement& q) {
  return ApiToken{q.Bytes(0), ParseRole(q.Bytes(1)).value_or(Role::kRead), q.Bytes(2), q.Int(3)};
}

State StateOr(const std::string& text, State fallback) {
  State state = fallback;
  ParseState(text, state);
  return state;
}

// One board per database: an exclusive lock on the file, held while the store is open, and
// taken without waiting. (flock locks are apart from SQLite's own POSIX locks.)
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      throw StoreError("cannot open " + path + ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd_);
      throw StoreError(error == EWOULDBLOCK
                           ? "the database " + path + " is in use by another running board"
                           : "cannot lock " + path + ": " + std::strerror(error));
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { ::close(fd_); }

 private:
  int fd_;
};

constexpr const char* kEventColumns =
    "e.id, e.site_id, e.kind, e.time, e.address, e.previous_address, e.state, e.value, "
    "e.previous_value, e.actor, e.detail";

Event ReadEvent(const Statement& q) {
  Event event{EventKind::kUp, q.Bytes(1), q.Bytes(4), q.Bytes(5), State::kUp, q.Int(3)};
  event.id = q.Int(0);
  ParseEventKind(q.Bytes(2), event.kind);
  event.state = StateOr(q.Bytes(6), State::kUp);
  event.value = q.Int(7);
  event.previous_value = q.Int(8);
  event.actor = q.Bytes(9);
  event.detail = q.Bytes(10);
  return event;
}

// A site's own row, as ReadSite takes it.
constexpr const char* kSiteSelect =
    "SELECT id, first_seen, last_report, address, interval_min, reports, state, hold_until, "
    "announced_address, address_event_at, announced_interval, interval_event_at, "
    "conflict_since, silenced_until, silence_reason FROM sites";

// A site's address history: the site, the address, first and last seen (the current address
// last seen at the site's last report), and whether it is the current one.
constexpr const char* kAddressSelect =
    "SELECT a.site_id, a.address, a.first_seen, "
    "CASE WHEN a.address = s.address THEN max(a.last_seen, s.last_report) "
    "ELSE a.last_seen END AS seen, a.address = s.address AS current "
    "FROM addresses a JOIN sites s ON s.id = a.site_id";

Site ReadSite(const Statement& row) {
  Site site;
  site.id = row.Bytes(0);
  site.first_seen = row.Int(1);
  site.last_report = row.Int(2);
  site.address = row.Bytes(3);
  site.interval_min = static_cast<std::uint32_t>(row.Int(4));
  site.reports = static_cast<std::uint64_t>(row.Int(5));
  site.state = StateOr(row.Bytes(6), State::kUp);
  site.hold_until = row.Int(7);
  site.announced_address = row.Bytes(8);
  site.address_event_at = row.Int(9);
  site.announced_interval = static_cast<std::uint32_t>(row.Int(10));
  site.interval_event_at = row.Int(11);
  site.conflict_since = row.Int(12);
  site.silenced_until = row.Int(13);
  site.silence_reason = row.Bytes(14);
  return site;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::string& path, const StoreOptions& options)
      : board_(options.board.empty() ? NewBoardId() : options.board),
        lease_ms_(options.lease.count()),
        lock_(path),
        writer_(path, kOpenFlags),
        ready_(Prepare(writer_)),
        reader_(path, kOpenFlags),
        checkpointer_(path, kOpenFlags),
        insert_report_(writer_.handle(),
                       "INSERT INTO reports(site_id, time, address, interval_min) "
                       "VALUES(?, ?, ?, ?)"),
        repeat_report_(writer_.handle(),
                       "UPDATE reports SET repeats = repeats + 1 WHERE rowid = "
                       "(SELECT rowid FROM reports WHERE site_id = ?1 ORDER BY time DESC "
                       "LIMIT 1) AND time > ?2"),
        insert_site_(writer_.handle(),
                     "INSERT INTO sites(id, first_seen, last_report, address, interval_min, "
                     "reports, state, hold_until, announced_address, address_event_at, "
                     "announced_interval, interval_event_at, conflict_since, silenced_until, "
                     "silence_reason) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        // A change, not a copy: the count is added to, the last report never goes back, and
        // only a row still in the state the change was judged from is written.
        update_site_(writer_.handle(),
                     "UPDATE sites SET reports = reports + ?2, "
                     "last_report = max(last_report, ?3), address = ?4, interval_min = ?5, "
                     "state = ?6, hold_until = ?7, announced_address = ?8, "
                     "address_event_at = ?9, announced_interval = ?11, "
                     "interval_event_at = ?12, conflict_since = ?13, silenced_until = ?14, "
                     "silence_reason = ?15 "
                     "WHERE id = ?1 AND state = ?10"),
        upsert_address_(writer_.handle(),
                        "INSERT INTO addresses(site_id, address, first_seen, last_seen) "
                        "VALUES(?, ?, ?, ?) ON CONFLICT(site_id, address) DO UPDATE SET "
                        "last_seen = max(last_seen, excluded.last_seen)"),
        trim_addresses_(writer_.handle(),
                        "DELETE FROM addresses WHERE site_id = ?1 AND address NOT IN "
                        "(SELECT value FROM json_each(?2))"),
        insert_event_(writer_.handle(),
                      "INSERT INTO events(site_id, kind, time, address, previous_address, "
                      "state, value, previous_value, actor, detail) "
                      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        // A row is born leased to the board that committed it, which posts the event to
        // its delivery at once.
        insert_outbox_(writer_.handle(),
                       "INSERT INTO outbox(sink, class, event_id, leased_by, lease_until) "
                       "VALUES(?, ?, ?, ?, ?)"),
        write_heartbeat_(writer_.handle(),
                         "INSERT INTO board_heartbeats(board_id, heartbeat, started) "
                         "VALUES(?1, ?2, ?2) ON CONFLICT(board_id) DO UPDATE SET "
                         "heartbeat = excluded.heartbeat"),
        prune_heartbeats_(writer_.handle(),
                          "DELETE FROM board_heartbeats WHERE board_id <> ?1 AND heartbeat < ?2"),
        delete_site_(writer_.handle(), "DELETE FROM sites WHERE id = ?"),
        delete_reports_(writer_.handle(), "DELETE FROM reports WHERE site_id = ?"),
        delete_addresses_(writer_.handle(), "DELETE FROM addresses WHERE site_id = ?"),
        delete_outbox_(writer_.handle(),
                       "DELETE FROM outbox WHERE event_id IN "
                       "(SELECT id FROM events WHERE site_id = ?)"),
        delete_events_(writer_.handle(), "DELETE FROM events WHERE site_id = ?"),
        // However many changes come before the sink takes the row, it is one row; a row
        // already leased keeps its lease, and its moved generation keeps it queued.
        queue_dns_(writer_.handle(),
                   "INSERT INTO dns_queue(sink, site) VALUES(?1, ?2) ON CONFLICT(sink, site) "
                   "DO UPDATE SET generation = generation + 1"),
        select_reports_(reader_.handle(),
                        "SELECT time, address, interval_min, repeats FROM reports "
                        "WHERE site_id = ? AND time >= ? ORDER BY time DESC LIMIT ?"),
        select_events_(reader_.handle(),
                       std::string("SELECT ") + kEventColumns +
                           " FROM events e WHERE e.site_id = ? ORDER BY e.id DESC LIMIT ?") {
    sqlite3_busy_timeout(reader_.handle(), 5000);
    sqlite3_busy_timeout(checkpointer_.handle(), 5000);
    writer_.Exec(("PRAGMA cache_size = -" + std::to_string(kWriterCacheKiB)).c_str());
    // Replaces SQLite's own automatic checkpoint (itself a log hook) with ours.
    sqlite3_wal_hook(writer_.handle(), &SqliteStore::LogGrew, this);
    // A connection learns that the file is in WAL mode by reading it once; until then it
    // would take every checkpoint for a no-op.
    checkpointer_.QueryInt("SELECT count(*) FROM sqlite_master");
    // The file's lock says that no other board is running: the leases of earlier runs are
    // void, and their rows are this board's at once rather than when the leases end.
    writer_.Exec(
        "UPDATE outbox SET leased_by = NULL, lease_until = 0 WHERE leased_by IS NOT NULL;"
        "UPDATE dns_queue SET leased_by = NULL, lease_until = 0 WHERE leased_by IS NOT NULL");
    // The sink registered by an earlier run stays registered until a board names another
    // one or none: a tool that opens the file (forget) queues for it too.
    {
      Statement registered(writer_.handle(), "SELECT name FROM dns_sinks LIMIT 1");
      if (registered.Step()) dns_sink_ = registered.Bytes(0);
    }
    checkpoint_thread_ = std::thread([this] { RunCheckpoints(); });
  }

  ~SqliteStore() override {
    // The rows this board held go back to the outbox for whichever board opens it next.
    {
      std::lock_guard<std::mutex> guard(writer_mutex_);
      try {
        for (const char* sql :
             {"UPDATE outbox SET leased_by = NULL, lease_until = 0 WHERE leased_by = ?",
              "UPDATE dns_queue SET leased_by = NULL, lease_until = 0 WHERE leased_by = ?"}) {
          Statement release(writer_.handle(), sql);
          release.BindText(1, board_).Run();
        }
      } catch (const StoreError& error) {
        std::fprintf(stderr, "venkoip-board: store: releasing the outbox: %s\n", error.what());
      }
    }
    {
      std::lock_guard<std::mutex> guard(checkpoint_mutex_);
      stopping_ = true;
    }
    checkpoint_wake_.notify_one();
    checkpoint_thread_.join();
  }

  std::vector<Site> LoadSites() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<Site> sites;
    std::unordered_map<std::string, std::size_t> index;
    Statement all(reader_.handle(), kSiteSelect);
    while (all.Step()) {
      index.emplace(all.Bytes(0), sites.size());
      sites.push_back(ReadSite(all));
    }
    // The current address was last seen at the site's last report (its own row is not
    // rewritten for every report from the same address). The current address first, then
    // the most recently seen, so that each site takes the ones it keeps.
    Statement addresses(reader_.handle(), std::string(kAddressSelect) +
                                              " ORDER BY a.site_id, current DESC, seen DESC");
    while (addresses.Step()) {
      auto it = index.find(addresses.Bytes(0));
      if (it == index.end()) continue;
      Site& site = sites[it->second];
      if (site.addresses.size() >= kMaxAddresses) continue;
      site.addresses.push_back(
          AddressSeen{addresses.Bytes(1), addresses.Int(2), addresses.Int(3)});
    }
    for (Site& site : sites) CompleteAddresses(site);
    return sites;
  }

  // Each by its key, so that a few sites cost a few lookups whatever the number stored.
  std::vector<Site> LoadSites(const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<Site> sites;
    Statement one(reader_.handle(), std::string(kSiteSelect) + " WHERE id = ?1");
    Statement addresses(reader_.handle(),
                        std::string(kAddressSelect) +
                            " WHERE a.site_id = ?1 ORDER BY current DESC, seen DESC LIMIT " +
                            std::to_string(kMaxAddresses));
    for (const std::string& id : ids) {
      {
        const ResetOnExit reset(one);
        if (!one.BindBlob(1, id).Step()) continue;
        sites.push_back(ReadSite(one));
      }
      Site& site = sites.back();
      const ResetOnExit reset(addresses);
      addresses.BindBlob(1, id);
      while (addresses.Step()) {
        site.addresses.push_back(
            AddressSeen{addresses.Bytes(1), addresses.Int(2), addresses.Int(3)});
      }
      CompleteAddresses(site);
    }
    return sites;
  }

  // This board's hooks are all the hooks: the others' queues go.
  SinkRegistration SetSinks(const std::vector<std::string>& sinks) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    sinks_ = sinks;
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      Statement names(writer_.handle(), "SELECT DISTINCT sink FROM outbox");
      std::vector<std::string> gone;
      while (names.Step()) {
        std::string name = names.Bytes(0);
        if (std::find(sinks.begin(), sinks.end(), name) == sinks.end()) gone.push_back(name);
      }
      std::size_t dropped = 0;
      for (const std::string& name : gone) {
        Statement drop(writer_.handle(), "DELETE FROM outbox WHERE sink = ?");
        drop.BindText(1, name).Run();
        dropped += static_cast<std::size_t>(writer_.Changes());
      }
      writer_.Exec("COMMIT");
      return SinkRegistration{.dropped = dropped, .others = {}};
    } catch (...) {
      Rollback();
      throw;
    }
  }

  // The one DNS sink: another sink's queue and claims go, and a sink met for the first time
  // gets every stored site queued, in the order of their first reports (the rowids the
  // INSERT gives, in the SELECT's order).
  std::size_t SetDnsSink(const std::optional<std::string>& sink) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      std::size_t queued = 0;
      const std::string name = sink.value_or("");
      const char* drops[] = {
          "DELETE FROM dns_queue WHERE sink <> ?1 OR ?2 = 0",
          "DELETE FROM dns_claims WHERE sink <> ?1 OR ?2 = 0",
          "DELETE FROM dns_sinks WHERE name <> ?1 OR ?2 = 0",
      };
      for (const char* sql : drops) {
        Statement drop(writer_.handle(), sql);
        drop.BindText(1, name).BindInt(2, sink ? 1 : 0).Run();
      }
      if (sink) {
        Statement known(writer_.handle(), "INSERT OR IGNORE INTO dns_sinks(name) VALUES(?)");
        known.BindText(1, name).Run();
        if (writer_.Changes() == 1) {
          Statement all(writer_.handle(),
                        "INSERT OR IGNORE INTO dns_queue(sink, site) "
                        "SELECT ?1, id FROM sites ORDER BY first_seen, id");
          all.BindText(1, name).Run();
          queued = static_cast<std::size_t>(writer_.Changes());
        }
      }
      writer_.Exec("COMMIT");
      dns_sink_ = sink;
      return queued;
    } catch (...) {
      Rollback();
      throw;
    }
  }

  // Reads and leases in one transaction on the writer's connection, as Pending does.
  std::vector<DnsQueued> DnsPending(const std::string& sink, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      const TimeMs now = WallMs();
      Statement q(writer_.handle(),
                  // In the queue's order and no further than the limit: the file holds one
                  // sink's queue, so the sink's index would only make SQLite sort it all.
                  "SELECT seq, site, generation FROM dns_queue NOT INDEXED WHERE sink = ?1 AND "
                  "(leased_by IS NULL OR leased_by = ?2 OR lease_until <= ?3) "
                  "ORDER BY seq LIMIT ?4");
      q.BindText(1, sink).BindText(2, board_).BindInt(3, now).BindInt(4, ClampLimit(limit));
      std::vector<DnsQueued> queued;
      std::vector<std::int64_t> seqs;
      while (q.Step()) {
        seqs.push_back(q.Int(0));
        queued.push_back(DnsQueued{q.Bytes(1), q.Int(2)});
      }
      Statement lease(writer_.handle(),
                      "UPDATE dns_queue SET leased_by = ?1, lease_until = ?2 WHERE seq = ?3");
      for (std::int64_t seq : seqs) {
        lease.BindText(1, board_).BindInt(2, now + lease_ms_).BindInt(3, seq).Run();
      }
      writer_.Exec("COMMIT");
      return queued;
    } catch (...) {
      Rollback();
      throw;
    }
  }

  std::size_t DnsPendingCount(const std::string& sink) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    Statement q(reader_.handle(), "SELECT count(*) FROM dns_queue WHERE sink = ?");
    q.BindText(1, sink);
    q.Step();
    return static_cast<std::size_t>(q.Int(0));
  }

  // One lookup by the label's index for each label asked for, the labels in byte order.
  std::vector<DnsClaim> DnsClaims(const std::string& sink,
                                  const std::vector<std::string>& labels) override {
    std::vector<std::string> asked = labels;
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<DnsClaim> claims;
    Statement q(reader_.handle(),
                // Without statistics SQLite would rather walk the sink's whole part of the
                // primary key than take the label's index: one label must cost a lookup.
                "SELECT label, site, first_seen, records FROM dns_claims "
                "INDEXED BY dns_claims_by_label "
                "WHERE sink = ?1 AND label = ?2 ORDER BY first_seen, site");
    for (const std::string& label : asked) {
      const ResetOnExit reset(q);
      q.BindText(1, sink).BindBlob(2, label);
      while (q.Step()) {
        claims.push_back(DnsClaim{q.Bytes(0), q.Bytes(1), q.Int(2),
                                  q.IsNull(3) ? std::nullopt
                                              : std::optional<std::string>(q.Bytes(3))});
      }
    }
    return claims;
  }

  void DnsRecord(const std::string& sink, const DnsWrite& write) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      Statement claim(writer_.handle(),
                      "INSERT INTO dns_claims(sink, site, label, first_seen, records) "
                      "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(sink, site) DO UPDATE SET "
                      "label = excluded.label, first_seen = excluded.first_seen, "
                      "records = excluded.records");
      for (const DnsClaim& c : write.claims) {
        claim.BindText(1, sink).BindBlob(2, c.site).BindBlob(3, c.label).BindInt(4, c.first_seen)
            .BindOptionalText(5, c.records).Run();
      }
      Statement release(writer_.handle(), "DELETE FROM dns_claims WHERE sink = ?1 AND site = ?2");
      for (const std::string& site : write.released) {
        release.BindText(1, sink).BindBlob(2, site).Run();
      }
      Statement take(writer_.handle(),
                     "DELETE FROM dns_queue WHERE sink = ?1 AND site = ?2 AND generation = ?3 "
                     "AND leased_by = ?4");
      for (const DnsQueued& row : write.taken) {
        take.BindText(1, sink).BindBlob(2, row.site).BindInt(3, row.generation)
            .BindText(4, board_).Run();
      }
      writer_.Exec("COMMIT");
    } catch (...) {
      Rollback();
      throw;
    }
  }

  void Commit(Batch& batch) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      for (const SiteWrite& write : batch.sites) WriteSite(write);
      std::unordered_map<std::string_view, TimeMs> created;  // site -> its first report
      for (const SiteWrite& write : batch.sites) {
        if (write.created) created.emplace(write.site.id, write.site.first_seen);
      }
      for (const Report& report : batch.reports) {
        auto first = created.find(report.site);
        LogReport(report, first != created.end() && first->second == report.time);
      }
      const TimeMs lease_until = WallMs() + lease_ms_;
      for (Event& event : batch.events) {
        insert_event_.BindBlob(1, event.site)
            .BindText(2, EventName(event.kind))
            .BindInt(3, event.time)
            .BindText(4, event.address)
            .BindText(5, event.previous_address)
            .BindText(6, StateName(event.state))
            .BindInt(7, event.value)
            .BindInt(8, event.previous_value)
            .BindBlob(9, event.actor)
            .BindBlob(10, event.detail)
            .Run();
        event.id = sqlite3_last_insert_rowid(writer_.handle());
        if (!event.deliver) continue;
        for (const std::string& sink : sinks_) {
          insert_outbox_.BindText(1, sink)
              .BindInt(2, IsStateEvent(event.kind) ? 0 : 1)
              .BindInt(3, event.id)
              .BindText(4, board_)
              .BindInt(5, lease_until)
              .Run();
        }
      }
      for (const std::string& site : batch.forget) Remove(site);
      if (dns_sink_) {
        // One change per site and commit, however many reasons the commit has.
        std::vector<std::string_view> dns;
        for (const SiteWrite& write : batch.sites) {
          if (write.created || write.records_changed) dns.push_back(write.site.id);
        }
        dns.insert(dns.end(), batch.forget.begin(), batch.forget.end());
        std::sort(dns.begin(), dns.end());
        dns.erase(std::unique(dns.begin(), dns.end()), dns.end());
        for (std::string_view site : dns) QueueDns(site);
      }
      if (batch.heartbeat != 0) {
        write_heartbeat_.BindText(1, board_).BindInt(2, batch.heartbeat).Run();
        prune_heartbeats_.BindText(1, board_)
            .BindInt(2, batch.heartbeat - kHeartbeatKept.count())
            .Run();
      }
      writer_.Exec("COMMIT");
    } catch (...) {
      Rollback();
      for (Event& event : batch.events) event.id = 0;
      // Memory stays as it was for these sites while the file may hold less history than
      // it: their next write carries their whole address history.
      for (const SiteWrite& write : batch.sites) rewrite_history_.insert(write.site.id);
      throw;
    }
    if (!rewrite_history_.empty()) {
      for (const SiteWrite& write : batch.sites) rewrite_history_.erase(write.site.id);
    }
  }

  std::optional<TimeMs> LastHeartbeat() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    // No other board can be listening now: the file's lock keeps them away.
    Statement q(reader_.handle(),
                "SELECT heartbeat FROM board_heartbeats ORDER BY heartbeat DESC LIMIT 1");
    if (!q.Step()) return std::nullopt;
    return q.Int(0);
  }

  // Reads and leases in one transaction on the writer's connection. Only rows leased by no
  // other board, or whose lease has ended, are taken; with one board per file that is all.
  std::vector<Event> Pending(const std::string& sink, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      const TimeMs now = WallMs();
      Statement q(writer_.handle(),
                  std::string("SELECT ") + kEventColumns +
                      ", o.class FROM outbox o JOIN events e ON e.id = o.event_id "
                      "WHERE o.sink = ?1 AND (o.leased_by IS NULL OR o.leased_by = ?2 OR "
                      "o.lease_until <= ?3) ORDER BY o.class, o.event_id LIMIT ?4");
      q.BindText(1, sink).BindText(2, board_).BindInt(3, now).BindInt(4, ClampLimit(limit));
      std::vector<Event> events;
      std::vector<std::int64_t> classes;
      while (q.Step()) {
        events.push_back(ReadEvent(q));
        classes.push_back(q.Int(11));
      }
      Statement lease(writer_.handle(),
                      "UPDATE outbox SET leased_by = ?1, lease_until = ?2 "
                      "WHERE sink = ?3 AND class = ?4 AND event_id = ?5");
      for (std::size_t i = 0; i < events.size(); ++i) {
        lease.BindText(1, board_).BindInt(2, now + lease_ms_).BindText(3, sink)
            .BindInt(4, classes[i]).BindInt(5, events[i].id).Run();
      }
      writer_.Exec("COMMIT");
      return events;
    } catch (...) {
      Rollback();
      throw;
    }
  }

  std::size_t PendingCount(const std::string& sink) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    Statement q(reader_.handle(), "SELECT count(*) FROM outbox WHERE sink = ?");
    q.BindText(1, sink);
    q.Step();
    return static_cast<std::size_t>(q.Int(0));
  }

  void Acknowledge(const std::string& sink, const std::vector<std::int64_t>& ids) override {
    if (ids.empty()) return;
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      Statement done(writer_.handle(),
                     "DELETE FROM outbox WHERE sink = ? AND event_id = ? AND leased_by = ?");
      for (std::int64_t id : ids) done.BindText(1, sink).BindInt(2, id).BindText(3, board_).Run();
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
    const ResetOnExit reset(q);
    q.BindBlob(1, site).BindInt(2, since).BindInt(3, ClampLimit(limit));
    while (q.Step()) {
      reports.push_back(LoggedReport{q.Int(0), q.Bytes(1), static_cast<std::uint32_t>(q.Int(2)),
                                     static_cast<std::uint64_t>(q.Int(3))});
    }
    std::reverse(reports.begin(), reports.end());
    return reports;
  }

  std::vector<Event> Events(const std::string& site, std::size_t limit) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    std::vector<Event> events;
    Statement& q = select_events_;
    const ResetOnExit reset(q);
    q.BindBlob(1, site).BindInt(2, ClampLimit(limit));
    while (q.Step()) events.push_back(ReadEvent(q));
    std::reverse(events.begin(), events.end());
    return events;
  }

  std::size_t Prune(TimeMs before, const std::function<bool()>& between) override {
    // Each slice is its own transaction on the writer's connection, which the writer takes
    // back between two slices.
    const char* slices[] = {
        "DELETE FROM reports WHERE rowid IN "
        "(SELECT rowid FROM reports WHERE time < ?1 LIMIT ?2)",
        "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time < ?1 AND NOT EXISTS "
        "(SELECT 1 FROM outbox WHERE outbox.event_id = events.id) LIMIT ?2)",
        "DELETE FROM addresses WHERE (site_id, address) IN (SELECT a.site_id, a.address "
        "FROM addresses a WHERE a.last_seen < ?1 AND NOT EXISTS (SELECT 1 FROM sites "
        "WHERE sites.id = a.site_id AND sites.address = a.address) LIMIT ?2)",
    };
    std::size_t deleted = 0;
    for (const char* sql : slices) {
      for (;;) {
        int changes;
        {
          std::lock_guard<std::mutex> guard(writer_mutex_);
          Statement slice(writer_.handle(), sql);
          slice.BindInt(1, before).BindInt(2, kPruneSlice).Run();
          changes = writer_.Changes();
        }
        deleted += static_cast<std::size_t>(changes);
        if (!between()) return deleted;
        if (changes < kPruneSlice) break;
      }
    }
    return deleted;
  }

  bool Forget(const std::string& site) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer_.Exec("BEGIN IMMEDIATE");
    try {
      const bool existed = Remove(site);
      if (existed && dns_sink_) QueueDns(site);
      writer_.Exec("COMMIT");
      return existed;
    } catch (...) {
      Rollback();
      throw;
    }
  }

  void AddToken(const ApiToken& token) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    Statement taken(writer_.handle(), "SELECT count(*) FROM tokens WHERE name = ?");
    taken.BindText(1, token.name).Step();
    if (taken.Int(0) != 0) throw StoreError("a token named \"" + token.name + "\" exists already");
    Statement insert(writer_.handle(),
                     "INSERT INTO tokens(hash, name, role, created) VALUES (?, ?, ?, ?)");
    insert.BindText(1, token.hash).BindText(2, token.name).BindText(3, RoleName(token.role))
        .BindInt(4, token.created).Run();
  }

  std::optional<ApiToken> FindToken(const std::string& hash) override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    Statement q(reader_.handle(), "SELECT name, role, hash, created FROM tokens WHERE hash = ?");
    q.BindText(1, hash);
    if (!q.Step()) return std::nullopt;
    return ReadToken(q);
  }

  std::vector<ApiToken> Tokens() override {
    std::lock_guard<std::mutex> guard(reader_mutex_);
    Statement q(reader_.handle(), "SELECT name, role, hash, created FROM tokens ORDER BY name");
    std::vector<ApiToken> tokens;
    while (q.Step()) tokens.push_back(ReadToken(q));
    return tokens;
  }

  bool RemoveToken(const std::string& name) override {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    Statement remove(writer_.handle(), "DELETE FROM tokens WHERE name = ?");
    remove.BindText(1, name).Run();
    return writer_.Changes() > 0;
  }

 private:
  // The writer connection is configured and migrated before the reader and the prepared
  // statements are made, which need the tables to exist.
  static bool Prepare(Database& db) {
    Configure(db);
    sqlite::Migrate(db);
    return true;
  }

  // Leases are on the system clock, the one clock every connection to the file shares.
  static TimeMs WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static std::int64_t ClampLimit(std::size_t limit) {
    return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  }

  void WriteSite(const SiteWrite& write) {
    const Site& site = write.site;
    if (write.created) {
      insert_site_.BindBlob(1, site.id)
          .BindInt(2, site.first_seen)
          .BindInt(3, site.last_report)
          .BindText(4, site.address)
          .BindInt(5, site.interval_min)
          .BindInt(6, static_cast<std::int64_t>(site.reports))
          .BindText(7, StateName(site.state))
          .BindInt(8, site.hold_until)
          .BindText(9, site.announced_address)
          .BindInt(10, site.address_event_at)
          .BindInt(11, site.announced_interval)
          .BindInt(12, site.interval_event_at)
          .BindInt(13, site.conflict_since)
          .BindInt(14, site.silenced_until)
          .BindBlob(15, site.silence_reason)
          .Run();
    } else {
      update_site_.BindBlob(1, site.id)
          .BindInt(2, static_cast<std::int64_t>(write.reports_added))
          .BindInt(3, site.last_report)
          .BindText(4, site.address)
          .BindInt(5, site.interval_min)
          .BindText(6, StateName(site.state))
          .BindInt(7, site.hold_until)
          .BindText(8, site.announced_address)
          .BindInt(9, site.address_event_at)
          .BindText(10, StateName(write.judged_from))
          .BindInt(11, write.site.announced_interval)
          .BindInt(12, write.site.interval_event_at)
          .BindInt(13, site.conflict_since)
          .BindInt(14, site.silenced_until)
          .BindBlob(15, site.silence_reason)
          .Run();
      if (writer_.Changes() != 1) throw StoreConflict({site.id});
    }
    // A report from the site's current address changes only that address's last sighting,
    // which is the site's last report (see LoadSites): nothing to write. A new address
    // writes the history whole, which also closes the previous address's last sighting.
    if (!write.created && !write.history_changed && rewrite_history_.count(site.id) == 0) return;
    for (const AddressSeen& seen : site.addresses) {
      upsert_address_.BindBlob(1, site.id)
          .BindText(2, seen.address)
          .BindInt(3, seen.first_seen)
          .BindInt(4, seen.last_seen)
          .Run();
    }
    // A full history made room for this address: the one it dropped goes from the store
    // too, so that a flood of addresses for one site cannot grow the table.
    if (site.addresses.size() >= kMaxAddresses) {
      trim_addresses_.BindBlob(1, site.id).BindText(2, AddressList(site)).Run();
    }
  }

  // A line of the site's log, or one more repeat on its latest line when that is recent.
  // A site's first report has no earlier line.
  void LogReport(const Report& report, bool first) {
    if (!first) {
      repeat_report_.BindBlob(1, report.site).BindInt(2, report.time - kLogWindowMs).Run();
      if (writer_.Changes() == 1) return;
    }
    insert_report_.BindBlob(1, report.site)
        .BindInt(2, report.time)
        .BindText(3, report.address)
        .BindInt(4, report.interval_min)
        .Run();
  }

  // Deletes a site and everything kept about it, inside the caller's transaction; false when
  // nothing was there. Each table is reached through its index by site.
  bool Remove(const std::string& site) {
    bool existed = false;
    for (Statement* statement : {&delete_site_, &delete_reports_, &delete_addresses_,
                                 &delete_outbox_, &delete_events_}) {
      const ResetOnExit reset(*statement);
      statement->BindBlob(1, site).Run();
      if (!existed) existed = writer_.Changes() > 0;
    }
    return existed;
  }

  // Queues the site for the DNS sink, inside the caller's transaction.
  void QueueDns(std::string_view site) {
    queue_dns_.BindText(1, *dns_sink_).BindBlob(2, site).Run();
  }

  void Rollback() { sqlite3_exec(writer_.handle(), "ROLLBACK", nullptr, nullptr, nullptr); }

  // Called on the writer's connection after each commit, with the log's size in pages.
  static int LogGrew(void* self, sqlite3* db, const char*, int pages) {
    auto* store = static_cast<SqliteStore*>(self);
    if (pages >= kRestartPages) {
      CheckpointPassive(db);
      return SQLITE_OK;
    }
    {
      // Kept at every commit, so that the thread sees the log start over.
      std::lock_guard<std::mutex> guard(store->checkpoint_mutex_);
      store->log_pages_ = pages;
      ++store->commits_;
    }
    if (pages >= kCheckpointPages) store->checkpoint_wake_.notify_one();
    return SQLITE_OK;
  }

  // The checkpoint thread: copies the log into the database whenever kCheckpointPages wait
  // there that are not copied yet, then chases what the writer added meanwhile until the
  // whole log is copied; the writer then starts the log over from its beginning.
  void RunCheckpoints() {
    int copied = 0;  // pages of the log already in the database
    std::uint64_t seen = 0;  // commits looked at; at most one try per commit
    std::unique_lock<std::mutex> lock(checkpoint_mutex_);
    for (;;) {
      checkpoint_wake_.wait(lock, [&] {
        if (log_pages_ < copied) copied = 0;  // the log was started over
        return stopping_ || (commits_ != seen && log_pages_ - copied >= kCheckpointPages);
      });
      seen = commits_;
      if (stopping_) return;
      lock.unlock();
      for (;;) {
        const auto [log, done] = CheckpointPassive(checkpointer_.handle());
        if (log < 0) break;  // another checkpoint is running: try after the next commit
        const bool progress = done > copied;
        copied = done;
        lock.lock();
        const int now_in_log = log_pages_;
        lock.unlock();
        // Again at once while the writer added pages meanwhile; each round is shorter than
        // the one before, until one ends between two commits with the whole log copied.
        // No progress: a reader still needs the rest; try after the next commit.
        if (!progress || done >= now_in_log) break;
      }
      lock.lock();
    }
  }

  const std::string board_;  // this board's identity
  const std::int64_t lease_ms_;
  FileLock lock_;
  std::mutex writer_mutex_;
  Database writer_;
  const bool ready_;
  std::mutex reader_mutex_;
  Database reader_;
  Database checkpointer_;
  // Sites whose address history must be written whole at their next write (see Commit).
  std::unordered_set<std::string> rewrite_history_;
  std::vector<std::string> sinks_;  // under writer_mutex_
  std::optional<std::string> dns_sink_;  // under writer_mutex_
  Statement insert_report_;
  Statement repeat_report_;
  Statement insert_site_;
  Statement update_site_;
  Statement upsert_address_;
  Statement trim_addresses_;
  Statement insert_event_;
  Statement insert_outbox_;
  Statement write_heartbeat_;
  Statement prune_heartbeats_;
  Statement delete_site_;
  Statement delete_reports_;
  Statement delete_addresses_;
  Statement delete_outbox_;
  Statement delete_events_;
  Statement queue_dns_;
  Statement select_reports_;
  Statement select_events_;

  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wake_;
  int log_pages_ = 0;
  std::uint64_t commits_ = 0;
  bool stopping_ = false;
  std::thread checkpoint_thread_;  // last: started once everything it uses exists
};

}  // namespace

int SqliteSchemaVersion() { return sqlite::kSchemaVersion; }

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const StoreOptions& options) {
  return std::make_unique<SqliteStore>(path, options);
}

}  // namespace venkoip::board
