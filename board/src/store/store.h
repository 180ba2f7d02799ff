#pragma once
// Where the board keeps its sites, its report log, its events and their outbox: one
// interface, so that a second engine (several boards sharing one database server) can stand
// beside the SQLite one without the rest of the board noticing.
//
// The store is the truth and the writer's memory a cache of it. A batch is written as
// changes, not as whole rows: counts are added to, the last report only moves forward, and
// a site's state is written only where it still is the state the change was judged from.
// Every event is written in the same transaction as the change that caused it, together
// with its outbox rows, one per hook, which are removed when that hook has taken it.
//
// The SQLite engine admits one board per file (a lock taken at opening); the PostgreSQL
// engine admits several boards on one database, all serving at once. There every site's row
// carries a version that each write of it changes, and a change is written only over the
// version (and state) it was judged from: of two boards that judged one site, the second
// commit fails whole with StoreConflict, writing neither the transition nor its event, and
// that board reads the site again (LoadSites with its identifier) before it judges it anew.
// Each board also follows what the others commit (Follow), so its memory, its deadlines and
// its views lag the database by at most one follow; what it committed itself is not read
// back.
//
// One board at a time judges the deadlines as they come due (Judging): it holds a lease that
// lasts as long as its connection to the database, so a board that stops or dies hands it on
// to the next board that asks. The others judge a deadline only once it is overdue by a
// margin (the writer's kTakeoverMs), which the judging board's commit, followed, normally
// moves away first: so two boards rarely judge one site, and a judging board that is stuck
// without losing its connection still leaves no site unjudged for longer than the margin.
//
// Each store is one board, with an identity of its own (random, made at opening). Boards
// that share a database share one set of hooks (see SetSinks) and its outbox, through leases: an outbox row is held by one board
// until its lease ends (on the database's clock), and only the holder delivers it and
// removes it. A row is leased to the board that committed it, and again to whichever board
// reads it with Pending once no other board holds it; a board that stops releases its rows,
// and the rows of a board that died are taken by another one once their lease has ended,
// under the same event ids (at least once in all). Each board keeps its own heartbeat.
//
// Every member is thread-safe. Commit is durable when it returns: the board answers a report
// only after the Commit holding it has returned.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/role.h"
#include "sites/site.h"

namespace venkoip::board {

// How long an outbox row stays with the board that committed or read it. Delivery reads its
// window again well within it (which renews the lease), so a live board keeps its rows; a
// board that died holds them at most this long.
inline constexpr std::chrono::milliseconds kOutboxLease{60'000};

// A board whose heartbeat was written within this span, on the database's clock, and that
// is still connected, is listening now. The writer writes one at least every 30 s.
inline constexpr std::chrono::milliseconds kListening{90'000};

// The heartbeats of boards that have not written one for this long are removed.
inline constexpr std::chrono::milliseconds kHeartbeatKept{7LL * 24 * 3'600'000};

// Where boards share the store: how long a hook stays registered after the last board that
// has it stopped (its events wait for it meanwhile), as long as a board's heartbeat is kept.
inline constexpr std::chrono::milliseconds kSinkKept = kHeartbeatKept;

// What registering a board's hooks found.
struct SinkRegistration {
  std::size_t dropped = 0;          // queued events of hooks no longer registered, dropped
  std::vector<std::string> others;  // hooks of other boards that this one lacks
};

struct StoreOptions {
  std::string board;  // this board's identity; empty: a random one (16 bytes, in hex)
  std::chrono::milliseconds lease = kOutboxLease;  // shorter in tests
};

// A failure of the store, with the engine's own message.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A commit that wrote nothing because these sites are no longer as its changes were judged
// from: another board changed, created or forgot them meanwhile.
class StoreConflict : public StoreError {
 public:
  explicit StoreConflict(std::vector<std::string> sites)
      : StoreError("another board changed " + std::to_string(sites.size()) +
                   " of the batch's sites first"),
        sites_(std::move(sites)) {}
  const std::vector<std::string>& sites() const { return sites_; }

 private:
  std::vector<std::string> sites_;
};

// What the other boards committed since this board last looked.
struct SiteChanges {
  std::vector<Site> sites;             // as stored now, with their address history
  // For each of sites, the record that Follow's `held` gave for it (nullptr: none); empty
  // where the engine asked nothing of `held`.
  std::vector<const Site*> held;
  std::vector<std::string> forgotten;  // no longer stored
};

// The record of a site that this board holds in memory, if any (for Follow).
using HeldSite = std::function<const Site*(const std::string& id)>;

// What one batch does to one site.
struct SiteWrite {
  // The record after the batch: memory once committed. Its version is the stored one the
  // batch was judged from until the commit, which sets the version it wrote.
  Site site;
  bool created = false;            // the site's first report is in this batch
  State judged_from = State::kUp;  // the stored state the batch started from (not created)
  std::uint64_t reports_added = 0;
  // Whether the address history changed other than by the current address being seen again
  // (a new site, another address). An unchanged history is not written: the current
  // address's last sighting is the site's last report, which the site's own row holds.
  bool history_changed = false;
  // Whether what the site's DNS name must hold may have changed: another address, another
  // state, a conflict begun or ended. Such a site, like a created one, is queued for every
  // DNS sink (see SetDnsSink).
  bool records_changed = false;
};

// Everything one commit writes, in one transaction.
struct Batch {
  std::vector<Report> reports;  // report log lines, in arrival order
  std::vector<SiteWrite> sites; // at most one per site
  std::vector<Event> events;    // appended; Commit sets each one's id
  TimeMs heartbeat = 0;         // this board was listening until then (0: not written)
  // Sites removed with their reports, addresses and events, after everything above is
  // written (a site may report and be forgotten in one batch). Not also in `sites`.
  std::vector<std::string> forget;
  bool Empty() const {
    return reports.empty() && sites.empty() && events.empty() && heartbeat == 0 &&
           forget.empty();
  }
};

// An API token as stored: never the token itself, only its SHA-256.
struct ApiToken {
  std::string name;  // unique
  Role role = Role::kRead;
  std::string hash;  // TokenHash(token), unique
  TimeMs created = 0;
};

// One line of a site's report log.
struct LoggedReport {
  TimeMs time;
  std::string address;
  std::uint32_t interval_min;
  // Further reports of the site within a short window after this one, counted here instead
  // of each taking a line (a flood cannot fill the disk).
  std::uint64_t repeats = 0;
};

// A site queued for a DNS sink, as DnsPending read it.
struct DnsQueued {
  std::string site;
  // How many changes the row has counted: a change committed after the read counts one more,
  // and a row is taken off the queue only at the count it was read with.
  std::int64_t generation = 0;
};

// A site's claim on its DNS name under one sink's zone: the name goes to the claim of the
// earliest first report (then the smallest identifier), whichever board records it.
struct DnsClaim {
  std::string label;
  std::string site;
  TimeMs first_seen = 0;
  // What the board last published at the name (the records' canonical text), for the claim
  // that holds the name; nothing for the others.
  std::optional<std::string> records;
};

// What one DNS delivery wrote: in one transaction.
struct DnsWrite {
  std::vector<DnsClaim> claims;        // written over the claim of the same sink and site
  std::vector<std::string> released;   // these sites' claims removed (after `claims`)
  std::vector<DnsQueued> taken;        // off the queue, where still at the generation read
};

class Store {
 public:
  virtual ~Store() = default;

  // Every site with its address history (the kMaxAddresses seen last). Follow starts from
  // what this read.
  virtual std::vector<Site> LoadSites() = 0;
  // The sites of `ids` as stored now; those no longer stored are left out.
  virtual std::vector<Site> LoadSites(const std::vector<std::string>& ids) {
    std::vector<Site> all = LoadSites();
    std::erase_if(all, [&](const Site& site) {
      return std::find(ids.begin(), ids.end(), site.id) == ids.end();
    });
    return all;
  }
  // The sites changed or forgotten since the last LoadSites() or Follow() by the other
  // boards' commits (this board's own are left out where the engine knows them). Nothing
  // where one board owns the store (SQLite). A site whose address history has not changed
  // since the record `held` gives (when it gives one) takes that record's history rather
  // than reading it again.
  virtual SiteChanges Follow(const HeldSite& held) {
    (void)held;
    return {};
  }
  SiteChanges Follow() { return Follow(nullptr); }

  // Whether this board is the one that judges deadlines as they come due: always where one
  // board owns the store (SQLite). Where boards share it, the one board that holds the
  // judging lease, taken here when no board holds it; a board keeps it while its connection
  // to the database lives, so asking again costs nothing. Throws StoreError.
  virtual bool Judging() { return true; }

  // Registers this board's hooks, by names that stay the same across restarts: from now on
  // every deliverable event gets an outbox row for each of them. Where one board owns the
  // store (SQLite), these are all the hooks, and the events still queued for a hook it does
  // not name any more are dropped. Where boards share it (PostgreSQL), the hooks are those of
  // every board: each event gets a row for every hook any board registered (a hook one board
  // has hears what every board commits), delivered by a board that has that hook; a hook is
  // kept while a board that has it runs and for kSinkKept after the last one stopped, and
  // only then dropped with its queue.
  virtual SinkRegistration SetSinks(const std::vector<std::string>& sinks) = 0;

  // Registers this board's DNS sink ("dns <zone>"; nothing: it has none). From then on every
  // commit queues, in its own transaction, each site it creates, forgets (Forget included),
  // or writes with records_changed, for every registered DNS sink: one row per sink and site
  // however many changes come first (the queue coalesces them), each change adding one to
  // the row's generation. A sink that was not registered yet gets every stored site queued,
  // in the order of their first reports, in the same transaction (DNS turned on, or another
  // zone): returns how many, 0 for a sink already registered. Where one board owns the store
  // (SQLite), this is the only DNS sink: another's queue and claims are dropped. Where boards
  // share it, each board's sink is kept as its hooks are (kSinkKept). A registered sink stays
  // registered across openings: a store opened without this call (a tool that forgets a
  // site) still queues for it.
  virtual std::size_t SetDnsSink(const std::optional<std::string>& sink) = 0;
  // The sites queued for `sink` that no other board holds, leased to this board as Pending
  // leases events; oldest queued first, at most `limit`.
  virtual std::vector<DnsQueued> DnsPending(const std::string& sink, std::size_t limit) = 0;
  // Every site queued for `sink`, whichever board holds it.
  virtual std::size_t DnsPendingCount(const std::string& sink) = 0;
  // Every claim of `sink` on these labels, whichever site made it: by label (bytewise),
  // then earliest first report, then identifier.
  virtual std::vector<DnsClaim> DnsClaims(const std::string& sink,
                                          const std::vector<std::string>& labels) = 0;
  // Writes what a delivery did (see DnsWrite), in one transaction. A queued row is taken
  // only while this board holds it and at the generation read; one changed meanwhile stays
  // for the next delivery, which reads the site anew.
  virtual void DnsRecord(const std::string& sink, const DnsWrite& write) = 0;

  // Writes the batch in one transaction and gives each event its id and each written site
  // its new version; throws StoreError and writes nothing on failure, StoreConflict when a
  // site's stored version or state is no longer the one its change was judged from, or a
  // site the batch creates exists already.
  virtual void Commit(Batch& batch) = 0;

  // The time on the database server's clock, where boards share one (nothing otherwise).
  virtual std::optional<TimeMs> ServerNow() { return std::nullopt; }

  // Until when the boards were known to listen on this store: the latest heartbeat of any
  // board, this one's included. Nothing for a store no board has listened on yet, and
  // nothing while another board is listening right now (see kListening), since then no
  // time went unheard. With SQLite no other board can be running (the file's lock).
  virtual std::optional<TimeMs> LastHeartbeat() = 0;

  // The events queued for `sink` that no other board holds, leased to this board: state
  // events first, each kind in commit order; at most `limit`. Reading again renews the
  // lease of the rows read.
  virtual std::vector<Event> Pending(const std::string& sink, std::size_t limit) = 0;
  // Every event queued for `sink`, whichever board holds it.
  virtual std::size_t PendingCount(const std::string& sink) = 0;
  // `sink` has taken these events: removes those of them this board holds (a row another
  // board took over meanwhile stays, and that board delivers it again).
  virtual void Acknowledge(const std::string& sink, const std::vector<std::int64_t>& ids) = 0;

  // The site's reports at or after `since`, oldest first, at most `limit` (the newest ones).
  virtual std::vector<LoggedReport> Reports(const std::string& site, TimeMs since,
                                            std::size_t limit) = 0;
  // The site's events, oldest first, at most `limit` (the newest ones). The empty site gives
  // the board's own events (its gaps, summaries).
  virtual std::vector<Event> Events(const std::string& site, std::size_t limit) = 0;

  // Deletes the report log and the events before `before` (events still queued for a hook
  // are kept), and addresses last seen before it that are not a site's current one, in
  // slices, each its own transaction; between two slices it calls `between`, which may
  // pause, and stops when that returns false. Returns the number of rows deleted. Where the
  // log is kept in partitions of a day (PostgreSQL), a day goes whole once it is wholly
  // before `before`, and only one board prunes at a time (the others return 0).
  virtual std::size_t Prune(TimeMs before, const std::function<bool()>& between) = 0;

  // Removes a site with its reports, addresses and events; false when it was not there.
  virtual bool Forget(const std::string& site) = 0;

  // Stores a token; throws StoreError when its name (or hash) is taken.
  virtual void AddToken(const ApiToken& token) = 0;
  // The token with this hash, if any.
  virtual std::optional<ApiToken> FindToken(const std::string& hash) = 0;
  // Every token, by name.
  virtual std::vector<ApiToken> Tokens() = 0;
  // Removes the token of this name; false when there was none.
  virtual bool RemoveToken(const std::string& name) = 0;
};

// Completes a site's address history as an engine read it: a history that lacks the current
// address (pruned by hand, say) still gives the site its address, and the entries come in the
// order first seen. Every engine's LoadSites ends with it.
inline void CompleteAddresses(Site& site) {
  if (site.addresses.empty() || site.addresses.front().address != site.address) {
    if (site.addresses.size() >= kMaxAddresses) site.addresses.pop_back();
    site.addresses.insert(site.addresses.begin(),
                          AddressSeen{site.address, site.last_report, site.last_report});
  }
  std::sort(site.addresses.begin(), site.addresses.end(),
            [](const AddressSeen& a, const AddressSeen& b) { return a.first_seen < b.first_seen; });
}

// The addresses of a site's history as a JSON array of strings, for a statement that keeps
// a site's stored history to what it holds. An address is the board's own text of an IP
// address (digits, hex digits, '.', ':'), so it needs no escaping; anything else is left out.
inline std::string AddressList(const Site& site) {
  std::string list = "[";
  for (const AddressSeen& seen : site.addresses) {
    if (seen.address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) continue;
    if (list.size() > 1) list += ',';
    list += '"' + seen.address + '"';
  }
  return list + "]";
}

}  // namespace venkoip::board
