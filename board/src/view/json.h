#pragma once
// The board's JSON API bodies (nlohmann-json). Every string in them is valid UTF-8 whatever
// the identifier's bytes; times are RFC 3339 UTC.

#include <string>

#include "view/paging.h"
#include "view/snapshot.h"

namespace venkoip::board {

// GET /api/sites: one page of the list (view/paging.h) and the counts of every site:
//   {"version": the table's version, "total": every site, "counts": {"down", "late", "up"},
//    "in_conflict", "sites": [one object per site on the page, in page order],
//    "next"?: the cursor of the next page (absent on the last),
//    "keys"?: with since: the page's site keys in order; "sites" then holds only the sites
//             changed after that version}
// A site object:
//   {"site", "site_key", "state", "address", "interval", "last_report", "next_expected",
//    "reports", "judged_interval"? (above the cap), "judged_from"? (held after a gap),
//    "conflict"? (two senders: {"since", "addresses": [the current one, then the others]}),
//    "silenced"? (an operator's silence not yet over: {"until", "reason"})}
std::string SitesJson(const Snapshot& snapshot, const Page& page, const PageQuery& query);

// GET /api/sites/<site_key>: the object above plus "first_seen",
//   "addresses": [{"address", "first_seen", "last_seen"}...]   (in order first seen)
//   "report_log": [{"time", "address", "interval", "repeats"?}...]  (oldest first)
//   "events": [{"id", "event", "time", "state", "address", "previous_address"? (address,
//               conflict), "interval"?, "previous_interval"? (interval), "addresses"?
//               (conflict: how many), "actor"? (forget, silence, unsilence), "until"?,
//               "reason"? (silence), "count"?, "site"? or "selection"? (forget)}...]
//               (oldest first)
//   "board_gaps": [{"id", "event": "board", "time", "from", "to", ...}...]
//   "dns"? (where the board publishes in DNS): {"name"? (none for an identifier that is no
//           host name label), "published", "note"? (why not, or the conflict's hold),
//           "last_error"? ({"error", "time"}: the publishing's last failure, until an update
//           is taken again)}
std::string SiteJson(const SiteDetail& detail);

// GET /api/events: the board's own events (its gaps, summaries and forgets), oldest first,
// as the objects of "events" above.
std::string EventsJson(const std::vector<Event>& events);

}  // namespace venkoip::board
