#pragma once
// One page of the site list, as /api/sites and "/" show it: down, then late, then up, and
// within a state by identifier bytes. A page is chosen from the published table without
// copying it: it starts after a cursor (the last site of the page before), may keep to one
// state or to sites matching a text, and holds at most `limit` sites. Its tag changes
// whenever anything shown on it changes, so an unchanged page is answered 304, and a live
// update asks only for the sites changed since the table version it has.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "view/snapshot.h"

namespace venkoip::board {

struct PageQuery {
  std::optional<State> state;  // only sites in this state
  std::string text;            // only sites whose identifier (as shown), address or state
                               // holds this, ignoring ASCII case
  std::optional<State> after_state;  // the cursor: the page starts after this site
  std::string after_id;
  std::size_t limit = 100;
  std::optional<std::uint64_t> since;  // a live update: the table version the client has
};

inline constexpr std::size_t kDefaultPageSize = 100;
inline constexpr std::size_t kMaxPageSize = 1000;

// The query from request parameters (`param` gives a parameter's decoded value, if sent):
// state, q, cursor, limit (1..kMaxPageSize), since. A text saying what is wrong otherwise.
std::variant<PageQuery, std::string> ParsePageQuery(
    const std::function<std::optional<std::string>(std::string_view)>& param);

// The parameters that ask for this page again (without cursor's page move, without since),
// as a query string "state=..&q=..&cursor=..&limit=..", percent-encoded; empty for the
// default first page.
std::string PageQueryString(const PageQuery& query);

// The cursor that continues after this site: "<state>:<site key>".
std::string CursorText(State state, std::string_view id);

struct Page {
  std::vector<const SiteTable::Entry*> entries;  // into the snapshot's table
  std::optional<std::string> next;               // the cursor of the page after, if any
  std::string etag;                              // a quoted strong entity tag
};

Page SelectPage(const Snapshot& snapshot, const PageQuery& query);

// Whether the site matches a filter text as PageQuery::text does.
bool MatchesText(const Site& site, std::string_view text);

}  // namespace venkoip::board
