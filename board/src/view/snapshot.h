#pragma once
// What the views render: copies taken at one instant, so rendering holds no lock and every
// renderer is a pure function of its snapshot.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/delivery.h"
#include "sites/registry.h"
#include "sites/rules.h"
#include "sites/site_table.h"
#include "sites/site.h"
#include "store/store.h"
#include "view/latency.h"

namespace venkoip::board {

// Every site at `now`: the table the writer published last, shared, never copied.
struct Snapshot {
  Snapshot(TimeMs now, Rules rules, std::shared_ptr<const SiteTable> table)
      : now(now), rules(rules), table(std::move(table)) {}
  // A table of these sites alone (for the tests and tools that have no writer).
  Snapshot(TimeMs now, Rules rules, std::vector<Site> sites)
      : Snapshot(now, rules, std::make_shared<const SiteTable>(SiteTable::Of(std::move(sites)))) {}

  TimeMs now = 0;
  Rules rules;
  std::shared_ptr<const SiteTable> table;
};

Snapshot TakeSnapshot(const Registry& registry, TimeMs now);

// What the board's DNS publishing says of one site, where it publishes (see dns/publisher.h).
struct SiteDns {
  std::string name;        // "<label>.<zone>"; empty when the identifier is no label
  bool published = false;  // the name holds this site's records
  std::string note;        // why not, or what else to know; may be empty
  // The publishing's last failure, in words, and when (0: none since the last update taken).
  std::string last_error;
  TimeMs last_error_at = 0;
};

// The DNS publishing's counters, for /metrics.
struct DnsCounters {
  std::string zone;
  std::uint64_t updates = 0;  // update messages the server took
  std::uint64_t names = 0;    // names they set
  std::map<std::string, std::uint64_t> failures;  // messages not taken, by what came back
  std::uint64_t pending = 0;        // sites queued
  std::uint64_t unpublishable = 0;  // sites whose identifier is no host name label
};

// One site in full, for /api/sites/<site_key> (and the site's page).
struct SiteDetail {
  TimeMs now = 0;
  Rules rules;
  Site site;
  std::vector<LoggedReport> reports;  // oldest first
  std::vector<Event> events;          // oldest first
  std::vector<Event> board_events;    // the board's own (its gaps), oldest first
  // For an admin caller, the anti-forgery token the page's action forms carry; empty for a
  // caller who may not act (the page then shows no forms).
  std::string form_token{};
  std::optional<SiteDns> dns{};  // where the board publishes in DNS
};

// Whether a site is silenced at `now`: a silence ends by itself at its time.
inline bool SilencedAt(const Site& site, TimeMs now) { return site.silenced_until > now; }

// The counters kept outside the sites, read when /metrics is asked for.
struct Counters {
  std::uint64_t reports = 0;                        // accepted and stored
  std::map<std::string, std::uint64_t> rejected;    // by reason
  std::vector<DeliveryCounters> deliveries;         // one per configured hook
  LatencyHistogram::Values commit_latency;
  std::map<std::string, std::uint64_t> board_refused;  // board listener requests, by reason
  std::uint64_t store_conflicts = 0;  // commits another board's overtook (judged again)
  bool judging = true;  // this board judges deadlines as they come due (see writer.h)
  std::optional<DnsCounters> dns;  // where the board publishes in DNS
};

// A site as every view shows it: the fields derived by the rules.
struct SiteRow {
  std::string site;      // Utf8Text(id)
  std::string site_key;  // SiteKey(id)
  State state;           // as the writer last judged and committed it
  std::string address;
  std::uint32_t interval_min;
  std::uint32_t judged_interval_min;  // the interval capped by the rules
  TimeMs last_report;
  TimeMs next_expected;
  std::uint64_t reports;
};

SiteRow RowOf(const Site& site, const Rules& rules);

}  // namespace venkoip::board
