#pragma once
// The board's pages, rendered on the server as complete HTML that works without a script:
// "/" (every site) and "/sites/<site_key>" (one site). Pure functions of a snapshot. The
// page's own script and style (board/web) are linked, never inlined, so the pages run under
// a Content-Security-Policy that allows no inline code.

#include <cstdint>
#include <string>
#include <string_view>

#include "view/paging.h"
#include "view/snapshot.h"

namespace venkoip::board {

// Order of the rows: down, then late, then up; within a state by identifier bytes.
int StateRank(State state);

// Addresses a site took in the 30 days before `now`: the entries of its address history
// first seen in that span, other than the address it first reported from.
std::size_t AddressChanges(const Site& site, TimeMs now);

// "/": the counts of every site per state, a filter box (identifier, address or state) and
// one page of rows (view/paging.h), with links to the first and the next page. The body
// carries the table version, the page's tag and its query for the script's live update.
std::string SitesPage(const Snapshot& snapshot, const Page& page, const PageQuery& query);

// "/sites/<site_key>": the site's facts (with the interval the board judges it at, when the
// announced one is above the cap), its report arrivals over the last 24 hours and 7 days as
// SVG with the outages and the spans the board was not listening (detail.board_events), its
// address history and its events (newest first).
std::string SitePage(const SiteDetail& detail);

// The page for an unknown site key (served with 404).
std::string NotFoundPage();

}  // namespace venkoip::board
