/*
 * Turns request parameters into a PageQuery, picks the matching sites from a snapshot's table and
 * names where the next page starts. ParsePageQuery validates the input, SelectPage walks the
 * states in page order, and CursorText writes the position that a later ParsePageQuery reads back.
 * A Page holds pointers into the table, so the table must stay alive for as long as the Page is
 * used.
 */
#include "view/paging.h"

#include <array>

#include "view/text.h"

namespace venkoip::board {

namespace {

// Rank below must number the states in this same order, or a cursor would skip or repeat whole
// states.
constexpr std::array<State, 3> kPageOrder = {State::kDown, State::kLate, State::kUp};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The needle must already be in lower case, since only the haystack is converted here. An empty
// needle is found in everything.
bool Contains(std::string_view haystack, const std::string& lower_needle) {
  return Lower(haystack).find(lower_needle) != std::string::npos;
}

std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t max) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow and one range check at the end is enough.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Query-string encoding of a parameter value: letters, digits and - . _ ~ stay, the rest
// is %XX.
std::string QueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

int Rank(State state) {
  switch (state) {
    case State::kDown: return 0;
    case State::kLate: return 1;
    case State::kUp: return 2;
  }
  return 3;
}

// FNV-1a, 64 bits: a tag only has to change when the page does, not to resist anyone.
struct Fnv {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  void Add(std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
    hash ^= 0xff;  // ends the field, so "ab","c" and "a","bc" differ
    hash *= 0x100000001b3ULL;
  }
  void Add(std::uint64_t value) { Add(std::string_view(reinterpret_cast<const char*>(&value), sizeof value)); }
};

}  // namespace

bool MatchesText(const Site& site, std::string_view text) {
  const std::string needle = Lower(text);
  return Contains(Utf8Text(site.id), needle) || Contains(site.address, needle) ||
         Contains(StateName(site.state), needle);
}

std::string CursorText(State state, std::string_view id) {
  std::string cursor(StateName(state));
  cursor += ':';
  cursor += SiteKey(id);
  return cursor;
}

// The first bad parameter ends parsing with its message. An empty state, cursor, limit or since
// counts as not sent, so "limit=" keeps the default.
std::variant<PageQuery, std::string> ParsePageQuery(
    const std::function<std::optional<std::string>(std::string_view)>& param) {
  PageQuery query;
  if (std::optional<std::string> state = param("state"); state && !state->empty()) {
    State parsed;
    if (!ParseState(*state, parsed)) return std::string("state must be up, late or down");
    query.state = parsed;
  }
  if (std::optional<std::string> text = param("q")) {
    if (text->size() > 256) return std::string("q is longer than 256 bytes");
    query.text = *text;
  }
  if (std::optional<std::string> cursor = param("cursor"); cursor && !cursor->empty()) {
    const std::size_t colon = cursor->find(':');
    State state;
    std::optional<std::string> id;
    if (colon != std::string::npos && ParseState(std::string_view(*cursor).substr(0, colon), state)) {
      id = DecodeSiteKey(std::string_view(*cursor).substr(colon + 1));
    }
    // The id is set only after the state has parsed and the key has decoded, so this one test
    // covers a missing colon, an unknown state and a bad key, and `state` is not read while unset.
    if (!id) return std::string("cursor is not one this board gave");
    query.after_state = state;
    query.after_id = std::move(*id);
  }
  if (std::optional<std::string> limit = param("limit"); limit && !limit->empty()) {
    std::optional<std::uint64_t> n = Number(*limit, kMaxPageSize);
    if (!n || *n == 0) {
      return "limit must be a number from 1 to " + std::to_string(kMaxPageSize);
    }
    query.limit = static_cast<std::size_t>(*n);
  }
  if (std::optional<std::string> since = param("since"); since && !since->empty()) {
    query.since = Number(*since, UINT64_MAX / 10);
    if (!query.since) return std::string("since must be a table version this board gave");
  }
  return query;
}

std::string PageQueryString(const PageQuery& query) {
  std::string out;
  auto add = [&](const char* name, std::string_view value) {
    out += out.empty() ? "" : "&";
    out += name;
    out += '=';
    out += QueryValue(value);
  };
  if (query.state) add("state", StateName(*query.state));
  if (!query.text.empty()) add("q", query.text);
  if (query.after_state) add("cursor", CursorText(*query.after_state, query.after_id));
  if (query.limit != kDefaultPageSize) add("limit", std::to_string(query.limit));
  return out;
}

Page SelectPage(const Snapshot& snapshot, const PageQuery& query) {
  const SiteTable& table = *snapshot.table;
  Page page;
  const std::string needle = Lower(query.text);
  for (State state : kPageOrder) {
    if (query.state && state != *query.state) continue;
    // The page runs from the cursor's state on, after its site there.
    std::optional<std::string_view> after;
    if (query.after_state) {
      // With a cursor in late, down is skipped whole, late starts after the cursor's site and up
      // starts at its beginning. A state filter that ranks before the cursor's state therefore
      // gives an empty page.
      if (Rank(state) < Rank(*query.after_state)) continue;
      if (state == *query.after_state) after = query.after_id;
    }
    bool full = false;
    table.Visit(state, after, [&](const SiteTable::Entry& entry) {
      if (!needle.empty() && !MatchesText(*entry.site, query.text)) return true;
      // Checked before the push, so a next page is announced only when another match exists, even
      // in a later state: with limit 2, two down sites and one late site, the visit of late sets
      // `full` and the cursor names the second down site. The limit must be at least 1, since
      // back() below needs an entry.
      if (page.entries.size() == query.limit) {
        full = true;  // one more matches: there is a next page
        return false;
      }
      page.entries.push_back(&entry);
      return true;
    });
    if (full) {
      const Site& last = *page.entries.back()->site;
      page.next = CursorText(last.state, last.id);
      break;
    }
  }

  Fnv tag;
  for (State state : kPageOrder) tag.Add(static_cast<std::uint64_t>(table.count(state)));
  tag.Add(static_cast<std::uint64_t>(table.in_conflict()));
  for (const SiteTable::Entry* entry : page.entries) {
    tag.Add(entry->site->id);
    tag.Add(entry->version);
    // A silence runs out by the clock alone, so whether it holds now is hashed besides the entry's
    // version; otherwise the tag could stay the same after it ended.
    tag.Add(static_cast<std::uint64_t>(SilencedAt(*entry->site, snapshot.now)));
  }
  tag.Add(page.next.value_or(std::string()));
  static constexpr char kHex[] = "0123456789abcdef";
  char text[18];
  text[0] = text[17] = '"';
  // Highest four bits first: i = 0 shifts by 60, i = 15 by 0. The 16 digits and two quotes fill
  // `text` with no terminator, hence the explicit size below.
  for (int i = 0; i < 16; ++i) text[1 + i] = kHex[(tag.hash >> (60 - 4 * i)) & 0xF];
  page.etag.assign(text, sizeof text);
  return page;
}

}  // namespace venkoip::board
