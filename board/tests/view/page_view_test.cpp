// The board's HTML and SVG: hostile identifiers stay text in every context, rows are ordered
// and counted by state, the filter works without a script, and the timeline draws one mark
// per report, the gaps beyond the grace as outages and the board's own absences apart.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "view/html_page.h"
#include "view/html_text.h"
#include "view/svg_timeline.h"
#include "view/text.h"

namespace venkoip::board {
namespace {

constexpr TimeMs kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z

// "/" for a snapshot: the first page, filtered by `text`.
std::string List(const Snapshot& snapshot, std::string_view text = {}) {
  // The query that selects the rows is also handed to SitesPage, so the filter text echoed on the
  // page is the one that was applied; the limit stays at its default.
  PageQuery query;
  query.text = std::string(text);
  return SitesPage(snapshot, SelectPage(snapshot, query), query);
}
constexpr TimeMs kMin = 60'000;
// max_interval_min keeps its default here; the tests that need a cap on the interval set one on
// their own copy.
const Rules kRules{60'000};  // grace 1 min

// Builds a site heard from for 100 minutes under one address. At the default interval of 5 that
// makes 100 / 5 + 1 = 21 reports, the count set below. No state is set, so a test that needs late
// or down calls AdvanceSite or assigns it.
Site MakeSite(std::string id, TimeMs last_report, std::uint32_t interval_min = 5,
              std::string address = "192.0.2.1") {
  Site site;
  site.id = std::move(id);
  site.first_seen = last_report - 100 * kMin;
  site.last_report = last_report;
  // Copied, not moved, because the address is read again for the history entry below.
  site.address = address;
  site.interval_min = interval_min;
  site.reports = 21;
  site.addresses = {{address, site.first_seen, last_report}};
  return site;
}

// The search resumes one byte after each hit, so overlapping hits count as well: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every tag in the markup, with its attributes: only the renderers' own names may appear,
// so no identifier byte opened an element or an attribute.
void ExpectOnlyOwnMarkup(const std::string& html) {
  // A closed list: an element new to the renderers has to be added here before a page using it
  // passes. script, title and svg are on it, so an injected element of those names is not caught
  // by its name alone.
  static const std::set<std::string> kTags = {
      "!DOCTYPE", "html", "head", "meta", "title", "link", "script", "body", "header", "h1", "h2",
      "nav", "a", "ul", "li", "span", "p", "time", "main", "form", "label", "input", "button",
      "table", "caption", "thead", "tbody", "tr", "th", "td", "dl", "dt", "dd", "code", "section",
      "svg", "desc", "rect", "g", "line", "text"};
  // html stands among the attributes because the DOCTYPE line is read as an element carrying one
  // attribute without a value.
  static const std::set<std::string> kAttributes = {
      "lang", "charset", "name", "content", "rel", "href", "src", "defer", "class", "id", "role",
      "method", "action", "for", "type", "autocomplete", "placeholder", "value", "scope",
      "datetime", "title", "aria-label", "aria-labelledby", "aria-live", "hidden", "viewBox",
      "x", "y", "x1", "x2", "y1", "y2", "width", "height", "text-anchor", "html", "required",
      "maxlength"};
  // Group 1 is the slash of a closing tag, group 2 the name, group 3 the attributes without a
  // self-closing slash. The attributes may hold no angle bracket, so a raw opening bracket inside
  // a value keeps the tag from matching and shows up in the final count.
  static const std::regex kTag(R"(<(/?)([!A-Za-z0-9]+)([^<>]*?)/?>)");
  // The value is optional, which lets required and defer through, but it must be in double quotes.
  // For src=x only the name matches, and =x is left over for the stray text check.
  static const std::regex kAttribute(R"re(\s+([^\s="]+)(="[^"]*")?)re");
  std::string rest = html;
  std::size_t tags = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), kTag), end; it != end; ++it, ++tags) {
    const std::string name = (*it)[2];
    EXPECT_TRUE(kTags.contains(name)) << "element <" << name << "> in " << it->str();
    // A named copy, because the inner iterator points into the string it walks and needs it alive
    // for the whole loop.
    const std::string attributes = (*it)[3];
    std::string left = attributes;
    for (std::sregex_iterator a(attributes.begin(), attributes.end(), kAttribute), aend; a != aend; ++a) {
      const std::string attribute = (*a)[1];
      // Names beginning with data- are accepted by their prefix, so new ones need no entry in the
      // list.
      EXPECT_TRUE(kAttributes.contains(attribute) || attribute.starts_with("data-"))
          << "attribute " << attribute << " in " << it->str();
    }
    // With each well-formed attribute removed nothing may remain. A quote that closed a value too
    // early, or an unquoted value, leaves characters behind here.
    EXPECT_EQ(std::regex_replace(attributes, kAttribute, ""), "") << "stray text in " << it->str();
  }
  // Every '<' belongs to one of the tags seen: none came from client text.
  EXPECT_EQ(Count(html, "<"), tags);
}

TEST(PageViewTest, HostileIdentifiersAreTextInEveryContext) {
  // Some byte strings are given with a length because a plain literal would end at the NUL that
  // one of them contains.
  const std::vector<std::string> identifiers = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "' onmouseover='alert(1)",
      "</title><script>alert(1)</script>",
      "</svg><svg onload=alert(1)>",
      "javascript:alert(1)",
      "&lt;already&gt; &amp;",
      std::string("caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80", 13),
      std::string("\xFF\xFE<b>\xC3(\xED\xA0\x80", 10),
      std::string("nul\0line\nfeed\x7F", 14),
      "a/b?c#d%2F..%",
  };
  for (const std::string& id : identifiers) {
    // The key labels a failure instead of the raw identifier, which may hold a NUL, a line feed or
    // invalid UTF-8.
    SCOPED_TRACE(SiteKey(id));
    Site site = MakeSite(id, kNow - 20 * kMin, 5, id);  // the address hostile too
    // Last seen at the very time of the last report, so this address is still current and is named
    // next to the first one in the conflict mark.
    site.addresses.push_back({"198.51.100.7<i>", kNow - 30 * kMin, kNow - 20 * kMin});
    site.conflict_since = kNow - 20 * kMin;  // the hostile addresses named in the mark
    const Snapshot snapshot{kNow, kRules, {site}};
    const std::vector<LoggedReport> log = {{kNow - 25 * kMin, id, 5}, {kNow - 20 * kMin, id, 5}};
    // The late event lies 6 minutes after the last report, the interval of 5 plus the grace of 1,
    // so the events tell the same story as the log: 20 - 6 = 14 minutes ago.
    const std::vector<Event> events = {
        {EventKind::kAddress, id, id, "198.51.100.7<i>", State::kUp, kNow - 20 * kMin},
        {EventKind::kConflict, id, id, "198.51.100.7<i>", State::kUp, kNow - 20 * kMin},
        {EventKind::kLate, id, id, "", State::kLate, kNow - 14 * kMin}};
    const SiteDetail detail{kNow, kRules, site, log, events, {}};

    // The filtered list is rendered too because it echoes the identifier in the filter field, an
    // attribute value, besides showing it in the row.
    for (const std::string& html : {List(snapshot), List(snapshot, id), SitePage(detail)}) {
      ExpectOnlyOwnMarkup(html);
      // Utf8Text changes nothing in valid text, so comparing a page with its own result works as a
      // validity check.
      EXPECT_EQ(Utf8Text(html), html) << "not valid UTF-8";
      EXPECT_NE(html.find(HtmlText(id)), std::string::npos) << "identifier not shown as text";
      // script is an allowed name in ExpectOnlyOwnMarkup, so this count is what catches an
      // injected one. Escaped text does not add to it, as its opening bracket has become an
      // entity.
      EXPECT_EQ(Count(html, "<script"), 1u);  // the page's own, by src
    }
    const std::string list = List(snapshot);
    // Links carry the key and not the escaped identifier. For a/b the key is a%2Fb, so a slash in
    // an identifier does not split the path.
    EXPECT_NE(list.find("href=\"/sites/" + SiteKey(id) + "\""), std::string::npos);
    EXPECT_NE(list.find("data-site-key=\"" + SiteKey(id) + "\""), std::string::npos);
    // The title inside the drawing is a separate context from the page's own title and must escape
    // the identifier as well.
    EXPECT_NE(SitePage(detail).find("<title id=\"day-title\">Reports of " + HtmlText(id)),
              std::string::npos);
  }
}

TEST(PageViewTest, ClientTextForms) {
  struct Case {
    std::string bytes;
    std::string html;
  };
  // Markup characters become entities, and in the third case each invalid byte becomes one U+FFFD.
  // Control bytes turn into visible symbols at U+2400 plus the byte, so a tab (09) gives U+2409,
  // while 7F gives U+2421. The literals are split before the letter a because a hex escape would
  // otherwise take it in as another digit.
  const std::vector<Case> cases = {
      {"plain-site_1.~", "plain-site_1.~"},
      {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;"},
      {std::string("\xFF" "a\xC3", 3), "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {std::string("\0\t\n\x1F\x7F", 5), "\xE2\x90\x80\xE2\x90\x89\xE2\x90\x8A\xE2\x90\x9F\xE2\x90\xA1"},
      {"\xE2\x9C\x93", "\xE2\x9C\x93"},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlText(c.bytes), c.html) << SiteKey(c.bytes);
}

TEST(PageViewTest, DurationsInWords) {
  EXPECT_EQ(DurationText(45'000), "45 s");
  // Durations are cut, not rounded: 3 minutes and 59 seconds is still 3 min.
  EXPECT_EQ(DurationText(3 * kMin + 59'000), "3 min");
  // At most two units are shown: 125 minutes is 2 h and 5 min left over. The next case has nothing
  // left over, and the second unit is dropped.
  EXPECT_EQ(DurationText(125 * kMin), "2 h 5 min");
  EXPECT_EQ(DurationText(120 * kMin), "2 h");
  EXPECT_EQ(DurationText((3 * 24 + 4) * 60 * kMin), "3 d 4 h");
  EXPECT_EQ(RelativeText(kNow - 3 * kMin, kNow), "3 min ago");
  EXPECT_EQ(RelativeText(kNow + 2 * kMin, kNow), "in 2 min");
  // A time 400 ms ahead is less than a second away and gets neither "in" nor "ago".
  EXPECT_EQ(RelativeText(kNow + 400, kNow), "just now");
  // The second argument is the visible text and is escaped; both the datetime and the title come
  // from the time itself, and the third argument becomes the class.
  EXPECT_EQ(TimeElement(kNow, "<x>", "ago"),
            "<time datetime=\"2027-01-15T08:00:00Z\" title=\"2027-01-15T08:00:00Z\" "
            "class=\"ago\">&lt;x&gt;</time>");
}

// Reads the rows back in page order as key:state, for example echo:late. The pattern fixes the
// order of the row's attributes, so a renderer that reorders them yields an empty list here.
std::vector<std::string> RowKeys(const std::string& html) {
  static const std::regex kRow("<tr class=\"site\" data-site-key=\"([^\"]*)\" data-state=\"([a-z]+)\">");
  std::vector<std::string> keys;
  for (std::sregex_iterator it(html.begin(), html.end(), kRow), end; it != end; ++it) {
    keys.push_back((*it)[1].str() + ":" + (*it)[2].str());
  }
  return keys;
}

TEST(PageViewTest, RowsDownAndLateFirstThenByIdentifierWithCounts) {
  // Interval 5 min, grace 1 min: up before 6 min, late before 11 min, down after.
  // The states as the writer committed them by kNow.
  std::vector<Site> sites{MakeSite("alpha", kNow - 2 * kMin), MakeSite("bravo", kNow - 30 * kMin),
                          MakeSite("charlie", kNow - 7 * kMin), MakeSite("delta", kNow - kMin),
                          MakeSite("echo", kNow - 8 * kMin), MakeSite("foxtrot", kNow - 12 * kMin)};
  // MakeSite sets no state, so this step turns ages into states: 30 and 12 minutes give down, 7
  // and 8 give late, 2 and 1 give up.
  for (Site& site : sites) AdvanceSite(site, kRules, kNow);
  Snapshot snapshot{kNow, kRules, sites};
  const std::string html = List(snapshot);
  // Within a state the identifier decides and not the age: charlie comes before echo, although
  // echo has been silent for longer.
  EXPECT_EQ(RowKeys(html), (std::vector<std::string>{"bravo:down", "foxtrot:down", "charlie:late",
                                                      "echo:late", "alpha:up", "delta:up"}));
  // The bracket before and after the number pins the whole count, so 12 or 20 would not pass for
  // 2.
  EXPECT_NE(html.find("data-count=\"down\">2<"), std::string::npos);
  EXPECT_NE(html.find("data-count=\"late\">2<"), std::string::npos);
  EXPECT_NE(html.find("data-count=\"up\">2<"), std::string::npos);
  EXPECT_NE(html.find("data-count=\"total\">6<"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"state state-late\">late</span>"), std::string::npos);
  EXPECT_NE(html.find(">2 min ago</time>"), std::string::npos);
  // alpha reported 2 minutes ago at an interval of 5, so its next report is expected in 5 - 2 = 3
  // minutes. The grace is not added to this time.
  EXPECT_NE(html.find(">in 3 min</time>"), std::string::npos);

  // The filter without a script: identifier, address or state, any ASCII case.
  EXPECT_EQ(RowKeys(List(snapshot, "ECH")), (std::vector<std::string>{"echo:late"}));
  EXPECT_EQ(RowKeys(List(snapshot, "down")).size(), 2u);
  // The six sites share MakeSite's default address, so part of it keeps all the rows.
  EXPECT_EQ(RowKeys(List(snapshot, "192.0.2")).size(), 6u);
  EXPECT_EQ(RowKeys(List(snapshot, "zulu")).size(), 0u);
  // The field gives back the text as typed; ignoring case affects the matching only.
  EXPECT_NE(List(snapshot, "ECH").find("value=\"ECH\""), std::string::npos);

  EXPECT_NE(List(Snapshot{kNow, kRules, std::vector<Site>{}}).find("<p class=\"empty\">No site"),
            std::string::npos);
}

TEST(PageViewTest, OnePageAtATimeWithLinksOnAndTheCountsOfAll) {
  std::vector<Site> sites;
  // Starting at 10 keeps the numbers at two digits, so the identifiers site-10 to site-34 sort as
  // text in the order of their numbers.
  for (int i = 0; i < 25; ++i) sites.push_back(MakeSite("site-" + std::to_string(10 + i), kNow - kMin));
  // This is site-13, which falls on the first page of ten, where its mark is looked for.
  sites[3].silenced_until = kNow + 60 * kMin;
  sites[3].silence_reason = "<b>upgrade</b>";
  const Snapshot snapshot{kNow, kRules, sites};
  PageQuery query;
  query.limit = 10;
  query.text = "site";
  const std::string first = SitesPage(snapshot, SelectPage(snapshot, query), query);
  ExpectOnlyOwnMarkup(first);
  EXPECT_EQ(RowKeys(first).size(), 10u);
  // The total counts the whole snapshot, not the ten rows shown.
  EXPECT_NE(first.find("data-count=\"total\">25<"), std::string::npos);
  // The cursor names the state and identifier of the last row shown, up:site-19, with the colon
  // escaped for the URL and each ampersand escaped for the attribute. Filter and limit travel
  // along, so the next page continues the same selection.
  EXPECT_NE(first.find("<a rel=\"next\" href=\"/?q=site&amp;cursor=up%3Asite-19&amp;limit=10\">"
                       "Next page</a>"), std::string::npos);
  EXPECT_EQ(first.find("First page"), std::string::npos);
  // data-query describes the selection of this page; the first page has no cursor to carry.
  EXPECT_NE(first.find("data-query=\"q=site&amp;limit=10\""), std::string::npos);
  EXPECT_NE(first.find("data-version=\"1\""), std::string::npos);
  // A silenced site is marked in its row, with the reason as text.
  EXPECT_NE(first.find("<span class=\"silenced\" data-until=\"2027-01-15T09:00:00Z\">silenced until "),
            std::string::npos);
  EXPECT_NE(first.find(", &lt;b&gt;upgrade&lt;/b&gt;</span>"), std::string::npos);

  // Continues after site-29. The row named by the cursor is not shown again, which leaves site-30
  // to site-34, five rows on a page that could hold ten.
  query.after_state = State::kUp;
  query.after_id = "site-29";
  const std::string last = SitesPage(snapshot, SelectPage(snapshot, query), query);
  EXPECT_EQ(RowKeys(last), (std::vector<std::string>{"site-30:up", "site-31:up", "site-32:up",
                                                     "site-33:up", "site-34:up"}));
  // The way back keeps filter and limit but drops the cursor.
  EXPECT_NE(last.find("<a href=\"/?q=site&amp;limit=10\">First page</a>"), std::string::npos);
  EXPECT_EQ(last.find("Next page"), std::string::npos);
}

TEST(PageViewTest, AConflictIsMarkedWithItsAddressesOnTheListAndTheSitePage) {
  // Interval 5 min, grace 1 min: an address counts while seen within 6 min of the last report.
  Site site = MakeSite("s", kNow - kMin, 5, "192.0.2.1");
  // Last seen 2 minutes ago, 1 minute before the last report, so it counts.
  site.addresses.push_back({"192.0.2.2", kNow - 3 * kMin, kNow - 2 * kMin});
  // Last seen 7 minutes ago, exactly 6 before the last report. The marks expected below leave it
  // out, so the limit itself no longer counts.
  site.addresses.push_back({"192.0.2.3", kNow - 30 * kMin, kNow - 7 * kMin});
  std::vector<Event> events = {
      {EventKind::kConflict, "s", "192.0.2.1", "192.0.2.2", State::kUp, kNow - 2 * kMin},
      {EventKind::kConflictEnd, "s", "192.0.2.1", "", State::kUp, kNow - kMin}};
  // For a conflict, value is the number of addresses, shown below as "2 addresses report".
  events[0].value = 2;
  // Two addresses are recent at this point, yet no mark appears: it depends on conflict_since
  // being set, not on the address history alone.
  EXPECT_EQ(List(Snapshot{kNow, kRules, {site}}).find("conflict"), std::string::npos);
  EXPECT_EQ(SitePage(SiteDetail{kNow, kRules, site, {}, {}, {}}).find("conflict"), std::string::npos);

  site.conflict_since = kNow - 2 * kMin;
  EXPECT_NE(List(Snapshot{kNow, kRules, {site}})
                .find("</a> <span class=\"conflict\">conflict: 192.0.2.1, 192.0.2.2</span></th>"),
            std::string::npos);
  // The page takes the mark in its heading from the site and the rows of its history from the
  // events, so both have to be supplied.
  const std::string page = SitePage(SiteDetail{kNow, kRules, site, {}, events, {}});
  ExpectOnlyOwnMarkup(page);
  EXPECT_NE(page.find("</span> <span class=\"conflict\">conflict</span></h1>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Conflict</dt><dd class=\"conflict\">192.0.2.1, 192.0.2.2 report under "
                      "this identifier, since <time"),
            std::string::npos);
  EXPECT_NE(page.find(">conflict: 2 addresses report</td><td data-label=\"Address\" "
                      "class=\"address\">192.0.2.1, 192.0.2.2<"),
            std::string::npos);
  EXPECT_NE(page.find(">conflict ended: one address reports<"), std::string::npos);
}

// An admin's page carries the action forms (each with the anti-forgery token, posting to the
// API without a script; forgetting asks for a confirmation); a silence shows until when and
// why, and its event who made it. A read caller's page has no forms.
TEST(PageViewTest, TheSitePageOffersTheActionsAndShowsASilence) {
  Site site = MakeSite("a/b", kNow - kMin);
  site.silenced_until = kNow + 60 * kMin;
  site.silence_reason = "<b>upgrade</b>";
  Event silence{EventKind::kSilence, site.id, site.address, "", State::kUp, kNow - kMin};
  // A silence event keeps its end in value, who made it in actor and the reason in detail.
  silence.value = site.silenced_until;
  silence.actor = "alice";
  silence.detail = site.silence_reason;
  // The last field is the anti-forgery token. Passing one is what makes the page render the forms;
  // the read caller below passes none.
  std::string page = SitePage(SiteDetail{kNow, kRules, site, {}, {silence}, {}, "f00d"});
  ExpectOnlyOwnMarkup(page);
  EXPECT_NE(page.find("silenced until <time datetime=\"2027-01-15T09:00:00Z\""), std::string::npos);
  EXPECT_EQ(Count(page, "&lt;b&gt;upgrade&lt;/b&gt;"), 2u) << "the fact and the event";
  EXPECT_NE(page.find("silenced by alice until"), std::string::npos);
  for (const char* action : {"silence", "unsilence", "forget"}) {
    EXPECT_NE(page.find("<form method=\"post\" action=\"/api/sites/a%2Fb/" + std::string(action) + "\""),
              std::string::npos) << action;
  }
  // One token per form, for silence, unsilence and forget.
  EXPECT_EQ(Count(page, "<input type=\"hidden\" name=\"csrf\" value=\"f00d\">"), 3u);
  EXPECT_NE(page.find("name=\"confirm\" value=\"yes\" required"), std::string::npos);

  // Once the silence is over: no mark, no unsilence button; a read caller: no forms at all.
  page = SitePage(SiteDetail{kNow + 60 * kMin, kRules, site, {}, {}, {}, "f00d"});
  // The page is drawn for the very millisecond at which the silence ends, so the end itself no
  // longer counts as silenced.
  EXPECT_EQ(page.find("silenced until"), std::string::npos);
  EXPECT_EQ(page.find("/unsilence"), std::string::npos);
  EXPECT_EQ(SitePage(SiteDetail{kNow, kRules, site, {}, {}, {}}).find("<form"), std::string::npos);
}

TEST(PageViewTest, AddressChangesInTheLast30Days) {
  Site site = MakeSite("s", kNow - kMin);
  site.addresses = {{"a", kNow - 90 * 24 * 60 * kMin, kNow - 40 * 24 * 60 * kMin},
                    {"b", kNow - 40 * 24 * 60 * kMin, kNow - 20 * 24 * 60 * kMin},
                    {"c", kNow - 20 * 24 * 60 * kMin, kNow - 2 * kMin},
                    {"d", kNow - 2 * kMin, kNow - kMin}};
  // A change is dated by the first sight of the new address. b began 40 days ago and is too old, c
  // began 20 days ago and d 2 minutes ago, which makes 2.
  EXPECT_EQ(AddressChanges(site, kNow), 2u);
  site.addresses.resize(1);
  site.addresses[0].first_seen = kNow - kMin;  // the first address is no change
  EXPECT_EQ(AddressChanges(site, kNow), 0u);
}

TEST(PageViewTest, OutagesAreTheGapsBeyondTheGrace) {
  // 5-minute interval, 1-minute grace: a gap longer than 6 minutes is an outage from
  // report + 6 min to the next report; the last one runs to now while none came.
  const std::vector<LoggedReport> log = {{kNow - 60 * kMin, "a", 5}, {kNow - 54 * kMin, "a", 5},
                                         {kNow - 30 * kMin, "a", 5}, {kNow - 25 * kMin, "a", 5}};
  // The step from 60 to 54 minutes ago is exactly 6 minutes and still in time. From 54 to 30 is
  // 24, so the outage starts at 54 - 6 = 48. The last report, 25 minutes ago, ran out at 19, and
  // nothing has come since.
  const std::vector<Outage> outages = Outages(log, kRules, kNow);
  ASSERT_EQ(outages.size(), 2u);
  EXPECT_EQ(outages[0].from, kNow - 48 * kMin);
  EXPECT_EQ(outages[0].to, kNow - 30 * kMin);
  EXPECT_FALSE(outages[0].ongoing);
  EXPECT_EQ(outages[1].from, kNow - 19 * kMin);
  EXPECT_EQ(outages[1].to, kNow);
  EXPECT_TRUE(outages[1].ongoing);
  // Judged 20 minutes before now, the last report is 5 minutes old and has one more minute, so
  // just the first outage remains.
  EXPECT_TRUE(Outages(log, kRules, kNow - 20 * kMin).size() == 1u);  // not yet overdue

  const std::string svg = TimelineSvg(log, outages, {}, kNow - 40 * kMin, kNow, "day", "t");
  // The first two reports are before the window; the first outage overlaps it.
  EXPECT_EQ(Count(svg, "class=\"report\""), 2u);
  EXPECT_EQ(Count(svg, "<g class=\"outage\""), 2u);
  // The label gives the full length of 18 minutes, although only the 10 minutes from 40 to 30 lie
  // inside the window.
  EXPECT_NE(svg.find(">18 min</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>outage of 18 min from 2027-01-15T07:12:00Z to 2027-01-15T07:30:00Z</title>"),
            std::string::npos);
  // An ongoing outage has no end to name, so its title says how long it has lasted: 60 - 41 = 19
  // minutes.
  EXPECT_NE(svg.find("<title>overdue for 19 min from 2027-01-15T07:41:00Z</title>"), std::string::npos);
  EXPECT_NE(svg.find("<desc id=\"day-desc\">2 reports, 2 outages</desc>"), std::string::npos);
  // Report marks at their place on a 1000-wide axis: 10 and 15 minutes into 40.
  EXPECT_NE(svg.find("x1=\"250.0\""), std::string::npos);
  EXPECT_NE(svg.find("x1=\"375.0\""), std::string::npos);

  const std::string page =
      SitePage(SiteDetail{kNow, kRules, MakeSite("a", kNow - 25 * kMin), log, {}, {}});
  // SiteDetail carries no outages; the page works them out from the log, the rules and its own
  // now.
  EXPECT_NE(page.find("<td data-label=\"Length\">18 min</td>"), std::string::npos);
  EXPECT_NE(page.find("still overdue"), std::string::npos);
}

// Reduces outages to pairs that can be compared with an expected list in one step. The ongoing
// flag is left out.
std::vector<std::pair<TimeMs, TimeMs>> Spans(const std::vector<Outage>& outages) {
  std::vector<std::pair<TimeMs, TimeMs>> spans;
  for (const Outage& outage : outages) spans.push_back({outage.from, outage.to});
  return spans;
}

TEST(PageViewTest, ASiteIsNotBlamedForTheTimeTheBoardWasNotListening) {
  // Minutes before now; interval 5 min, grace 1 min, as the rules judge after a restart.
  struct Case {
    const char* name;
    std::vector<TimeMs> reports;
    std::vector<BoardGap> gaps;
    TimeMs now_ago;
    std::vector<std::pair<TimeMs, TimeMs>> outages;
  };
  auto at = [](TimeMs minutes_ago) { return kNow - minutes_ago * kMin; };
  // A gap that covers the time a report was due moves the deadline to its end plus 6 minutes:
  // ending at 30, it gives 24, and a report at 29 is in time. In the last case the first gap moves
  // the deadline from 49 to 44, and the second, opening at 47, moves it on to 24. In the fourth
  // the deadline of 54 had passed before the gap opened at 50, so nothing moves.
  const std::vector<Case> cases = {
      {"no gap: the hole is an outage", {60, 55, 29}, {}, 29, {{at(49), at(29)}}},
      {"the report fell due in the gap and came after it", {60, 55, 29}, {{at(54), at(30)}}, 29,
       {}},
      {"silent after the gap: late one interval and the grace after the return", {60, 55},
       {{at(54), at(30)}}, 0, {{at(24), kNow}}},
      {"already late when the gap began: the outage stands", {60, 20}, {{at(50), at(30)}}, 20,
       {{at(54), at(20)}}},
      {"a gap over before the report was due excuses nothing", {20, 5}, {{at(19), at(18)}}, 5,
       {{at(14), at(5)}}},
      {"a second gap before the re-armed deadline re-arms again", {60, 55},
       {{at(54), at(50)}, {at(47), at(30)}}, 0, {{at(24), kNow}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LoggedReport> log;
    for (TimeMs ago : c.reports) log.push_back({at(ago), "192.0.2.1", 5});
    // Where now_ago equals the last report's time, that report is fresh and no second, ongoing
    // outage joins the expected list.
    EXPECT_EQ(Spans(Outages(log, kRules, at(c.now_ago), c.gaps)), c.outages);
  }

  // An announced interval above the cap is judged at the cap.
  Rules capped = kRules;
  // The cap of 10 plus the grace of 1 puts the deadline at 60 - 11 = 49 minutes ago, whatever
  // larger interval was announced.
  capped.max_interval_min = 10;
  const std::vector<LoggedReport> log = {{at(60), "192.0.2.1", 2147483647}};
  EXPECT_EQ(Spans(Outages(log, capped, kNow)), (std::vector<std::pair<TimeMs, TimeMs>>{{at(49), kNow}}));
  // With the default cap the same report is not overdue after an hour. Uncapped, the interval is
  // about 4,083 years, or 1.3e14 ms, which needs 64-bit arithmetic.
  EXPECT_TRUE(Outages(log, kRules, kNow).empty());
}

TEST(PageViewTest, TheBoardsGapsAreOneMarkEachApartFromOutages) {
  std::vector<LoggedReport> log;
  // Reports come every 5 minutes except for the hole between 55 and 29 minutes ago, which the
  // longer gap has to excuse.
  for (TimeMs ago : {60, 55, 29, 24, 19, 14, 9, 4}) log.push_back({kNow - ago * kMin, "a", 5});
  Event gap{EventKind::kBoard, "", "", "", State::kUp, kNow - 30 * kMin};
  gap.id = 7;
  // A board event stores the end of the gap in value and its start in previous_value, so this one
  // lasts from 54 to 30 minutes ago.
  gap.value = kNow - 30 * kMin;
  gap.previous_value = kNow - 54 * kMin;
  Event short_gap = gap;  // ten seconds: a restart, too narrow for its label
  short_gap.previous_value = kNow - 20 * kMin;
  short_gap.value = short_gap.time = kNow - 20 * kMin + 10'000;
  Event summary{EventKind::kSummary, "", "", "", State::kLate, kNow - 10 * kMin};
  summary.value = 40;
  // The events are passed newest first with the summary in between, so both the sorting and the
  // choice by kind are put to work.
  const std::vector<BoardGap> gaps = BoardGaps({short_gap, summary, gap});
  ASSERT_EQ(gaps.size(), 2u) << "the summary is no gap";
  EXPECT_EQ(gaps[0].from, kNow - 54 * kMin) << "in time order";
  EXPECT_EQ(gaps[0].to, kNow - 30 * kMin);

  const std::string svg =
      TimelineSvg(log, Outages(log, kRules, kNow, gaps), gaps, kNow - 60 * kMin, kNow, "day", "t");
  EXPECT_EQ(Count(svg, "<g class=\"board-gap\""), 2u);
  // The gap ended 30 minutes ago and moved the deadline to 24 minutes ago; the report at 29 came
  // before that.
  EXPECT_EQ(Count(svg, "<g class=\"outage\""), 0u);
  // The window is 60 minutes across 1000 units. The gap starts 6 minutes in, at 100, and is 24
  // minutes or 400 wide, so its label is centred at 300. The mark begins 6 units above the track
  // and ends level with it, as 22 + 46 = 28 + 40.
  EXPECT_NE(svg.find("<g class=\"board-gap\" data-from=\"2027-01-15T07:06:00Z\" "
                     "data-to=\"2027-01-15T07:30:00Z\"><title>board not listening for 24 min "
                     "from 2027-01-15T07:06:00Z to 2027-01-15T07:30:00Z</title>"
                     "<rect x=\"100.0\" y=\"22.0\" width=\"400.0\" height=\"46.0\"/>"
                     "<text x=\"300.0\" y=\"16.0\" text-anchor=\"middle\">board not listening"
                     "</text></g>"),
            std::string::npos)
      << svg;
  // Labelled above the track, where a narrow mark (ten seconds, 20 minutes ago) has room too;
  // the track moves down by the label's row, and the picture grows by it.
  EXPECT_NE(svg.find("<text x=\"668.1\" y=\"16.0\" text-anchor=\"middle\">board not listening</text>"),
            std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"track\" x=\"0\" y=\"28.0\" width=\"1000.0\" height=\"40.0\"/>"),
            std::string::npos);
  // The height is 90 with the label row and 70 without it, so the row takes 20.
  EXPECT_NE(svg.find("viewBox=\"0 0 1000.0 90.0\""), std::string::npos);
  // At the picture's ends the label is kept inside it.
  const std::string at_the_end =
      TimelineSvg(log, {}, gaps, kNow - 60 * kMin, kNow - 20 * kMin + 20'000, "end", "t");
  // This window lasts 2420 seconds and the gap ends at second 2410, which is 995.9 of 1000. A
  // centred label would run over the edge, so it is anchored by its end at that point.
  EXPECT_NE(at_the_end.find("<text x=\"995.9\" y=\"16.0\" text-anchor=\"end\">board not listening</text>"),
            std::string::npos)
      << at_the_end;
  EXPECT_NE(svg.find("<desc id=\"day-desc\">8 reports, 0 outages, 2 spans the board was not "
                     "listening</desc>"),
            std::string::npos);
  // Outside the window: not drawn, not counted.
  const std::string earlier = TimelineSvg(log, {}, gaps, kNow - 200 * kMin, kNow - 100 * kMin, "w", "t");
  EXPECT_EQ(Count(earlier, "board-gap"), 0u);
  EXPECT_NE(earlier.find("viewBox=\"0 0 1000.0 70.0\""), std::string::npos) << "no label row";
  EXPECT_NE(earlier.find("0 reports, 0 outages</desc>"), std::string::npos);

  // The site's page: one mark per gap on each timeline, no outage for the time in the gap.
  const SiteDetail detail{kNow, kRules, MakeSite("a", kNow - 4 * kMin), log, {}, {gap, summary}};
  const std::string page = SitePage(detail);
  ExpectOnlyOwnMarkup(page);
  EXPECT_EQ(Count(page, "<g class=\"board-gap\""), 2u) << "24 hours and 7 days";
  EXPECT_EQ(Count(page, "<g class=\"outage\""), 0u);
  EXPECT_NE(page.find("No report came late in the last 7 days."), std::string::npos);
}

TEST(PageViewTest, TheSitePageShowsTheJudgedIntervalTheHoldAndIntervalChanges) {
  Rules rules = kRules;
  // One day in minutes, far below the interval the site announces.
  rules.max_interval_min = 1440;
  Site site = MakeSite("s", kNow - 10 * kMin, 2147483647);
  std::vector<Event> events = {
      {EventKind::kInterval, "s", "192.0.2.1", "", State::kUp, kNow - 10 * kMin},
      {EventKind::kLate, "s", "192.0.2.1", "", State::kLate, kNow - 50 * kMin}};
  // For an interval change, value is the new interval and previous_value the old one, both in
  // minutes.
  events[0].value = 2147483647;
  events[0].previous_value = 5;
  std::string page = SitePage(SiteDetail{kNow, rules, site, {}, events, {}});
  ExpectOnlyOwnMarkup(page);
  // The announced interval is shown as it came, with the capped one beside it, because lateness
  // follows the cap.
  EXPECT_NE(page.find("<dt>Interval</dt><dd>" + DurationText(IntervalMs(2147483647)) +
                      " <span class=\"judged\">judged at 1440 min</span></dd>"),
            std::string::npos);
  EXPECT_NE(page.find(">interval changed from 5 min to " + DurationText(IntervalMs(2147483647)) + "<"),
            std::string::npos);
  EXPECT_NE(page.find(">turned late<"), std::string::npos);
  EXPECT_EQ(page.find("Judged from"), std::string::npos);

  // At the cap, nothing is said; a held site shows from when it is judged again.
  site.interval_min = 1440;
  site.hold_until = kNow + 30 * kMin;
  page = SitePage(SiteDetail{kNow, rules, site, {}, {}, {}});
  // An interval equal to the cap is not shortened by it, so the note is absent.
  EXPECT_EQ(page.find("judged at"), std::string::npos);
  EXPECT_NE(page.find("<dt>Judged from</dt><dd class=\"judged\"><time datetime=\"2027-01-15T08:30:00Z\""),
            std::string::npos);
  // hold_until still lies ahead, but for a site that is already down the line is not shown.
  site.state = State::kDown;
  EXPECT_EQ(SitePage(SiteDetail{kNow, rules, site, {}, {}, {}}).find("Judged from"), std::string::npos);
}

}  // namespace
}  // namespace venkoip::board
