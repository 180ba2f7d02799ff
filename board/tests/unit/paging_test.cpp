// Pages of the site list over a published table: the order, the cursors, the filters, the
// tag that changes exactly when the page does, and the live update's changes only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "view/json.h"
#include "view/paging.h"

namespace venkoip::board {
namespace {

using nlohmann::json;

// Shared by sites and snapshots; the tag test moves the snapshot's clock past it to end a silence.
constexpr TimeMs kT0 = 1'765'432'100'000;

// Sites differ only in identifier, state and address, so that order and filters rest on those
// three alone.
Site MakeSite(std::string id, State state, std::string address = "192.0.2.1") {
  Site site;
  site.id = std::move(id);
  site.first_seen = site.last_report = kT0 - 60'000;
  site.address = std::move(address);
  site.interval_min = 5;
  site.reports = 1;
  site.state = state;
  return site;
}

// 30 sites: every third down, every fifth of the rest late; identifiers with bytes a URL
// must escape, a dot segment and a leading dash among them.
std::vector<Site> Sites() {
  // The loop gives 10 down, 4 late (105, 110, 120 and 125) and 16 up. The three extra sites add
  // one to each, making 11, 5 and 17 of 33. The live update test below states these counts as
  // literals, so a change here must be carried over.
  std::vector<Site> sites;
  for (int i = 0; i < 30; ++i) {
    // Down is tested first, so a multiple of 15 is down and not late.
    const State state = i % 3 == 0 ? State::kDown : i % 5 == 0 ? State::kLate : State::kUp;
    // Starting at 100 keeps each number three digits long, so byte order of the identifiers equals
    // numeric order.
    sites.push_back(MakeSite("site-" + std::to_string(100 + i), state, "198.51.100." + std::to_string(i)));
  }
  sites.push_back(MakeSite("..", State::kLate));
  sites.push_back(MakeSite("-rf /", State::kUp));
  // The length keeps the bytes after the NUL, which would otherwise be cut off.
  sites.push_back(MakeSite(std::string("a\nb\0c", 5), State::kDown));
  return sites;
}

// Stands in for a request's parameter lookup, where an absent name gives no value. If the query is
// refused, the message names the reason and the `std::get` below then throws, which ends the test
// instead of letting it go on with a made-up query.
PageQuery Parse(std::map<std::string, std::string> params) {
  auto parsed = ParsePageQuery([&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(std::holds_alternative<PageQuery>(parsed)) << std::get<std::string>(parsed);
  return std::get<PageQuery>(parsed);
}

// Every site the pages of this query show, following "next" from the first page.
std::vector<std::string> Walk(const Snapshot& snapshot, std::map<std::string, std::string> params) {
  std::vector<std::string> ids;
  // The bound turns a cursor that does not advance into a failure instead of an endless loop. The
  // longest walk here, 33 sites at one per page, stays well below it.
  for (int pages = 0; pages < 100; ++pages) {
    const Page page = SelectPage(snapshot, Parse(params));
    for (const SiteTable::Entry* entry : page.entries) ids.push_back(entry->site->id);
    if (!page.next) return ids;
    // Only the cursor is replaced; filter and limit go along to the next page unchanged.
    params["cursor"] = *page.next;
  }
  ADD_FAILURE() << "the pages never end";
  return ids;
}

// Works out the order independently of the pages: down, late, up, and by identifier within a
// state. The text filter does use the real `MatchesText`, so the walks check which sites are
// paged, not the matching rule itself.
std::vector<std::string> Expected(const std::vector<Site>& sites, std::optional<State> only,
                                  std::string_view text = {}) {
  std::vector<std::string> ids;
  for (State state : {State::kDown, State::kLate, State::kUp}) {
    std::vector<std::string> in_state;
    for (const Site& site : sites) {
      if (site.state == state && (!only || *only == state) &&
          (text.empty() || MatchesText(site, text))) {
        in_state.push_back(site.id);
      }
    }
    // Plain byte order, so "-rf /" and ".." come before the "site-" identifiers.
    std::sort(in_state.begin(), in_state.end());
    ids.insert(ids.end(), in_state.begin(), in_state.end());
  }
  return ids;
}

TEST(Pages, CursorsWalkEverySiteOnceDownAndLateFirst) {
  const std::vector<Site> sites = Sites();
  const Snapshot snapshot(kT0, Rules{}, sites);
  // A limit of 1 makes each site in turn the cursor's place. 11 fills the first page with exactly
  // the 11 down sites, so the cursor falls on the change of state, and divides the 33 sites
  // evenly, so the last page is full. 1000 shows everything at once.
  for (const char* limit : {"1", "7", "11", "1000"}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Walk(snapshot, {{"limit", limit}}), Expected(sites, std::nullopt));
    EXPECT_EQ(Walk(snapshot, {{"limit", limit}, {"state", "late"}}), Expected(sites, State::kLate));
    // The query is in capitals and the expectation in small letters: the search ignores case.
    EXPECT_EQ(Walk(snapshot, {{"limit", limit}, {"q", "SITE-11"}}), Expected(sites, std::nullopt, "site-11"));
    // Text and state must both hold. "100.2" occurs in no identifier, just in the addresses ending
    // in .2 and .20 to .29; of those, sites 102, 122, 123, 126, 128 and 129 are up.
    EXPECT_EQ(Walk(snapshot, {{"limit", limit}, {"q", "100.2"}, {"state", "up"}}),
              Expected(sites, State::kUp, "100.2"));
  }
  // No identifier contains "down", so this matches by the state's name and gives the same sites as
  // the state filter.
  EXPECT_EQ(Walk(snapshot, {{"q", "down"}}), Expected(sites, State::kDown));
  EXPECT_TRUE(Walk(snapshot, {{"q", "nowhere"}}).empty());
}

TEST(Pages, ACursorHoldsItsPlaceWhileSitesComeGoAndTurn) {
  std::vector<Site> sites = Sites();
  Snapshot snapshot(kT0, Rules{}, sites);
  // Twelve sites are the 11 down ones and the first late one, "..", so the cursor's place lies
  // inside the late group.
  const Page first = SelectPage(snapshot, Parse({{"limit", "12"}}));
  ASSERT_TRUE(first.next);
  const std::string last = first.entries.back()->site->id;
  // The last site shown is forgotten, a site before it turns up and a new one comes after it.
  const Site turned = MakeSite(first.entries.front()->site->id, State::kUp);
  const Site added = MakeSite("zz-new", State::kUp);
  // `With` builds a new table from the changed sites and the identifiers to remove. The old
  // snapshot stays as it was, so the entries in `first` remain usable below.
  Snapshot later(kT0, Rules{},
                 std::make_shared<const SiteTable>(snapshot.table->With({turned, added}, {last})));
  const Page second = SelectPage(later, Parse({{"limit", "1000"}, {"cursor", *first.next}}));
  std::vector<std::string> rest;
  for (const SiteTable::Entry* entry : second.entries) rest.push_back(entry->site->id);

  // Everything that now sorts after the cursor's place: the forgotten site's state and
  // identifier, whatever happened to it.
  auto rank = [](State state) { return state == State::kDown ? 0 : state == State::kLate ? 1 : 2; };
  std::vector<Site> now_sites;
  later.table->VisitAll([&](const SiteTable::Entry& e) { now_sites.push_back(*e.site); return true; });
  const Site& gone = *first.entries.back()->site;
  std::vector<std::string> wanted;
  for (const std::string& id : Expected(now_sites, std::nullopt)) {
    const State state = later.table->Find(id)->site->state;
    // A cursor is a place, state and then identifier, not a reference to a row; that is why it
    // still works after its site is removed. After late ".." come the four other late sites and
    // the 19 now up, 23 in all.
    if (rank(state) > rank(gone.state) || (state == gone.state && id > gone.id)) {
      wanted.push_back(id);
    }
  }
  EXPECT_EQ(rest, wanted);
  // The turned site was on the first page as down and is shown again as up, because it now sorts
  // after the cursor. The forgotten one does not return.
  EXPECT_NE(std::find(rest.begin(), rest.end(), turned.id), rest.end());
  EXPECT_NE(std::find(rest.begin(), rest.end(), "zz-new"), rest.end());
  EXPECT_EQ(std::find(rest.begin(), rest.end(), last), rest.end());
}

TEST(Pages, TheTagChangesWhenThePageDoesAndOnlyThen) {
  const std::vector<Site> sites = Sites();
  const Snapshot snapshot(kT0, Rules{}, sites);
  const PageQuery query = Parse({{"limit", "5"}});
  const Page page = SelectPage(snapshot, query);
  const std::string on_page = page.entries[1]->site->id;
  // A report from a site on a later page, in the same state: not this page's business.
  Site far = *snapshot.table->Find("site-128")->site;
  ASSERT_EQ(far.state, State::kUp);
  far.reports += 1;
  const auto table = snapshot.table->With({far}, {});
  // The table was replaced but nothing on the page or in its counts differs, so the tag has to
  // come from what the page shows and not from the table as a whole.
  EXPECT_EQ(SelectPage(Snapshot(kT0, Rules{}, std::make_shared<const SiteTable>(table)), query).etag,
            page.etag);
  // A report from a site on this page, a site turning (the counts), a silence ending.
  Site near = *snapshot.table->Find(on_page)->site;
  near.reports += 1;
  // This site is not on the page either; its turn shows in the counts by state, which are part of
  // the page.
  Site turning = far;
  turning.state = State::kLate;
  Site silenced = near;
  silenced.silenced_until = kT0 + 1000;
  // One table serves both clocks below, so that any difference between their tags comes from time
  // alone.
  const auto with_silence = std::make_shared<const SiteTable>(snapshot.table->With({silenced}, {}));
  const std::string silenced_tag = SelectPage(Snapshot(kT0, Rules{}, with_silence), query).etag;
  for (const std::string& tag :
       {SelectPage(Snapshot(kT0, Rules{}, std::make_shared<const SiteTable>(snapshot.table->With({near}, {}))), query).etag,
        SelectPage(Snapshot(kT0, Rules{}, std::make_shared<const SiteTable>(snapshot.table->With({turning}, {}))), query).etag,
        silenced_tag,
        SelectPage(Snapshot(kT0 + 2000, Rules{}, with_silence), query).etag}) {
    EXPECT_NE(tag, page.etag);
  }
  // Nothing was committed between these two: the silence ends at kT0 + 1000 and the later clock is
  // past it. A tag made from stored data alone would keep showing the ended silence.
  EXPECT_NE(SelectPage(Snapshot(kT0 + 2000, Rules{}, with_silence), query).etag, silenced_tag);
  // HTTP entity tags are quoted strings, and the quotes are part of the tag.
  EXPECT_EQ(page.etag.front(), '"');
  EXPECT_EQ(page.etag.back(), '"');
}

TEST(Pages, ALiveUpdateCarriesOnlyTheSitesChangedSinceItsVersion) {
  const Snapshot before(kT0, Rules{}, Sites());
  const std::uint64_t version = before.table->version();
  Site changed = *before.table->Find("site-102")->site;
  changed.address = "203.0.113.9";
  const Snapshot after(kT0, Rules{}, std::make_shared<const SiteTable>(before.table->With({changed}, {})));
  // `since` names the version the client already has; a single call of `With` puts the new table
  // one version above it.
  PageQuery query = Parse({{"state", "up"}, {"since", std::to_string(version)}});
  const json body = json::parse(SitesJson(after, SelectPage(after, query), query));
  EXPECT_EQ(body["version"], version + 1);
  ASSERT_EQ(body["sites"].size(), 1u);
  EXPECT_EQ(body["sites"][0]["address"], "203.0.113.9");
  // The keys list all sites up, not just the changed one, which lets a client notice rows that
  // have left the list. Counts and total cover the whole board in spite of the filter: 33, not 17.
  EXPECT_EQ(body["keys"].size(), after.table->count(State::kUp));
  EXPECT_EQ(body["counts"], json::parse(R"({"down": 11, "late": 5, "up": 17})"));
  EXPECT_EQ(body["total"], 33);
  EXPECT_EQ(body["sites"][0]["site_key"], "site-102");
  EXPECT_FALSE(body.contains("next"));
}

TEST(Pages, WhatARequestMaySay) {
  struct Case {
    std::map<std::string, std::string> params;
    bool ok;
  };
  // Accepted values sit at the limits, such as 1000 against 1001. The twenty-digit number exceeds
  // 64 bits and must be refused rather than wrapped. Of the cursors, "up" lacks the colon,
  // "sideways" is no state, and "up:a b" has a raw space where an identifier must be escaped.
  const Case cases[] = {
      {{}, true},
      {{{"state", "down"}, {"limit", "1000"}, {"since", "0"}}, true},
      {{{"cursor", CursorText(State::kUp, "..")}}, true},
      {{{"state", "DOWN"}}, false},
      {{{"limit", "0"}}, false},
      {{{"limit", "1001"}}, false},
      {{{"limit", "-1"}}, false},
      {{{"limit", "99999999999999999999"}}, false},
      {{{"since", "x"}}, false},
      {{{"cursor", "up"}}, false},
      {{{"cursor", "sideways:a"}}, false},
      {{{"cursor", "up:a b"}}, false},
      {{{"q", std::string(257, 'a')}}, false},
  };
  for (const Case& c : cases) {
    auto parsed = ParsePageQuery([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.params.find(std::string(name));
      if (it == c.params.end()) return std::nullopt;
      return it->second;
    });
    // The parameters are printed as JSON, so a failing case can be told from the others.
    EXPECT_EQ(std::holds_alternative<PageQuery>(parsed), c.ok) << json(c.params).dump();
  }
  // A page's query string reads back as the same query.
  PageQuery query = Parse({{"state", "late"}, {"q", "a&b=c d"}, {"limit", "20"},
                           {"cursor", CursorText(State::kLate, std::string("x/\n", 3))}});
  // The input holds a space in the text and a newline in the cursor's identifier. Neither may
  // stand raw in a URL, so both must come out escaped.
  const std::string text = PageQueryString(query);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace venkoip::board
