/*
 * Builds the complete HTML of the board's pages as strings: the list of sites, the page of one
 * site, and the page for an unknown key. Each page function appends markup piece by piece to a
 * body and hands it to Shell, which puts the document head and the body tag around it. For the
 * list, each entry of the chosen page is turned into a row by RowOf and then into a table row. For
 * one site, the gaps in the board's own listening are worked out first, then the outages, and both
 * feed the two timelines. Nothing is kept between calls, and the time comes in with the snapshot
 * or detail, so the ages on one page all refer to the same moment.
 */
#include "view/html_page.h"

#include <algorithm>
#include <array>

#include "view/html_text.h"
#include "view/svg_timeline.h"
#include "view/text.h"

namespace venkoip::board {

namespace {

// 24 * 60 * 60 * 1000: times here are in milliseconds. The 64-bit type matters where it is
// multiplied, see AddressChanges.
constexpr std::int64_t kDayMs = 86400000;
// Worst first, the same order StateRank gives. A state missing here would get no count in the
// list's header.
constexpr std::array<State, 3> kStatesInOrder = {State::kDown, State::kLate, State::kUp};

// Only the title is escaped here, so callers pass it as plain text. The page name, body and data
// go in as they are and must be finished markup. The data follows the closing quote of data-page
// directly, so a non-empty one has to begin with a space.
std::string Shell(std::string_view title, std::string_view page, const std::string& body,
                  const std::string& data = std::string()) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + HtmlText(title) + "</title>"
         "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
         "<link rel=\"stylesheet\" href=\"/static/board.css\">"
         "<script src=\"/static/board.js\" defer></script>"
         "</head><body data-page=\"" + std::string(page) + "\"" + data + ">" + body + "</body></html>\n";
}

// The state's name serves twice, as the visible text and as the end of the CSS class, so a renamed
// state needs its style rule renamed too.
std::string StateBadge(State state) {
  const std::string name(StateName(state));
  return "<span class=\"state state-" + name + "\">" + name + "</span>";
}

// "a, b": the addresses still reporting under a site in conflict, the current one first.
std::string ConflictAddressesText(const Site& site, const Rules& rules) {
  std::string text;
  for (const std::string& address : ReportingAddresses(site, rules)) {
    // The separator goes before every address but the first, so one address gives no comma and
    // none gives an empty text. Each address is escaped on its own; the result is markup, and
    // callers must not escape it again.
    if (!text.empty()) text += ", ";
    text += HtmlText(address);
  }
  return text;
}

// Takes minutes, as sites announce them, and goes through milliseconds because DurationText works
// on those.
std::string IntervalText(std::uint32_t interval_min) {
  return DurationText(IntervalMs(interval_min));
}

// Needs both forms of the site: the row for the values RowOf worked out, the site itself for
// conflict, silence and address history. The cells must keep the order of the column headings in
// SitesPage, and each data-label repeats its column's heading.
std::string SiteRowHtml(const Site& site, const SiteRow& row, const Rules& rules, TimeMs now) {
  const std::string state(StateName(row.state));
  std::string html = "<tr class=\"site\" data-site-key=\"" + row.site_key + "\" data-state=\"" +
                     state + "\">";
  html += "<td data-label=\"State\">" + StateBadge(row.state) + "</td>";
  html += "<th scope=\"row\" data-label=\"Site\"><a class=\"site-name\" href=\"/sites/" +
          row.site_key + "\">" + HtmlText(site.id) + "</a>";
  // A conflict_since of 0 means there is no conflict.
  if (site.conflict_since != 0) {
    html += " <span class=\"conflict\">conflict: " + ConflictAddressesText(site, rules) + "</span>";
  }
  // Decided against the page's time, so the mark depends on whether the silence is in force at
  // that moment.
  if (SilencedAt(site, now)) {
    // The script takes the mark away when the silence ends with the page open.
    html += " <span class=\"silenced\" data-until=\"" + Rfc3339(site.silenced_until) +
            "\">silenced until " + TimeElement(site.silenced_until, Rfc3339(site.silenced_until)) +
            ", " + HtmlText(site.silence_reason) + "</span>";
  }
  html += "</th>";
  html += "<td data-label=\"Address\" class=\"address\">" + HtmlText(row.address) + "</td>";
  html += "<td data-label=\"Last report\">" +
          TimeElement(row.last_report, RelativeText(row.last_report, now), "ago") + "</td>";
  html += "<td data-label=\"Interval\" class=\"interval\">" + IntervalText(row.interval_min) + "</td>";
  html += "<td data-label=\"Next expected\">" +
          TimeElement(row.next_expected, RelativeText(row.next_expected, now), "ago") + "</td>";
  html += "<td data-label=\"Address changes (30 days)\" class=\"changes\">" +
          std::to_string(AddressChanges(site, now)) + "</td>";
  return html + "</tr>";
}

}  // namespace

// Sort key for states, smaller first: down sites come before late ones, and late ones before those
// that are up.
int StateRank(State state) {
  switch (state) {
    case State::kDown: return 0;
    case State::kLate: return 1;
    case State::kUp: return 2;
  }
  // Reached only by a value that is none of the named states; it ranks after all of them.
  return 3;
}

// Counts the address history entries that began in the last 30 days. The loop starts at 1 because
// the first address a site ever had is not a change. With three entries first seen 40, 20 and 5
// days ago the result is 2; with one entry or none it is 0.
std::size_t AddressChanges(const Site& site, TimeMs now) {
  std::size_t changes = 0;
  for (std::size_t i = 1; i < site.addresses.size(); ++i) {
    // The comparison adds 1 or 0, and an address first seen exactly 30 days ago still counts. The
    // product is 2,592,000,000, more than a 32-bit int holds, so it relies on kDayMs being 64-bit.
    changes += site.addresses[i].first_seen >= now - 30 * kDayMs;
  }
  return changes;
}

// The page must come from this same snapshot and query: its entries are pointers that are followed
// here, and its etag and the table's version are written out together. The snapshot's table must
// not be null.
std::string SitesPage(const Snapshot& snapshot, const Page& page, const PageQuery& query) {
  const SiteTable& table = *snapshot.table;
  const std::string again = PageQueryString(query);

  std::string body = "<header><h1>VenkoIP board</h1>";
  body += "<ul class=\"counts\" aria-label=\"Sites per state\">";
  // The counts cover the whole table, not the filtered rows, so they stay the same whatever the
  // filter. Each link sets the state alone and drops any search text.
  for (State state : kStatesInOrder) {
    const std::string name(StateName(state));
    body += "<li class=\"count state-" + name + "\"><a href=\"/?state=" + name +
            "\"><span class=\"number\" data-count=\"" + name + "\">" +
            std::to_string(table.count(state)) + "</span> " + name + "</a></li>";
  }
  body += "<li class=\"count total\"><a href=\"/\"><span class=\"number\" data-count=\"total\">" +
          std::to_string(table.size()) + "</span> sites</a></li></ul>";
  body += "<p class=\"taken\">As of " + TimeElement(snapshot.now, Rfc3339(snapshot.now), "stamp") +
          " <span id=\"live\" aria-live=\"polite\"></span></p></header><main>";

  body += "<form class=\"filter\" role=\"search\" method=\"get\" action=\"/\">"
          "<label for=\"filter\">Filter sites</label>"
          "<input id=\"filter\" name=\"q\" type=\"search\" autocomplete=\"off\" "
          "placeholder=\"identifier, address or state\" value=\"" + HtmlText(query.text) + "\">";
  // A GET form sends only its own fields, so the chosen state has to travel as a hidden one or a
  // new search would lose it. The cursor is left out on purpose of the same rule: a new search
  // starts at the first page.
  if (query.state) {
    body += "<input type=\"hidden\" name=\"state\" value=\"" +
            std::string(StateName(*query.state)) + "\">";
  }
  body += "<button type=\"submit\">Filter</button></form>";

  std::string caption = "Sites, down and late first";
  if (query.state) caption = "Sites " + std::string(StateName(*query.state));
  body += "<table class=\"sites\"><caption>" + caption + "</caption><thead><tr>"
          "<th scope=\"col\">State</th><th scope=\"col\">Site</th><th scope=\"col\">Address</th>"
          "<th scope=\"col\">Last report</th><th scope=\"col\">Interval</th>"
          "<th scope=\"col\">Next expected</th><th scope=\"col\">Address changes (30 days)</th>"
          "</tr></thead><tbody>";
  for (const SiteTable::Entry* entry : page.entries) {
    const Site& site = *entry->site;
    body += SiteRowHtml(site, RowOf(site, snapshot.rules), snapshot.rules, snapshot.now);
  }
  body += "</tbody></table>";
  // Tells an empty board from a filter that leaves no rows.
  const char* empty = table.size() == 0 ? "No site has reported yet." : "No site matches the filter.";
  // The paragraph is written even when there are rows, only with the hidden attribute, so the
  // element is present in either case.
  body += std::string("<p class=\"empty\"") + (page.entries.empty() ? "" : " hidden") + ">" +
          empty + "</p>";

  // Pages move by cursor: a page stays where it is while sites come, go and change state.
  if (query.after_state || page.next) {
    // The first page is this query without its cursor. Both halves of the cursor are cleared,
    // while the search text and the state stay.
    PageQuery first = query;
    first.after_state.reset();
    first.after_id.clear();
    const std::string first_query = PageQueryString(first);
    body += "<nav class=\"pages\" aria-label=\"Pages\">";
    if (query.after_state) {
      // With no filter left the query is empty and the link is a plain slash, without a dangling
      // question mark. HtmlEscape is needed because the ampersands between parameters stand inside
      // an attribute.
      body += "<a href=\"/" + (first_query.empty() ? "" : "?" + HtmlEscape(first_query)) +
              "\">First page</a> ";
    }
    if (page.next) {
      // A page that has a next one must hold at least one entry, since back() on an empty list is
      // undefined. The cursor is the last row's state and id together: if that row is late with id
      // x7, the next page starts after late, x7.
      const Site& last = *page.entries.back()->site;
      PageQuery next = query;
      next.after_state = last.state;
      next.after_id = last.id;
      body += "<a rel=\"next\" href=\"/?" + HtmlEscape(PageQueryString(next)) + "\">Next page</a>";
    }
    body += "</nav>";
  }
  body += "</main>";
  // What the script's live update asks for: this page again, changes only, if anything on
  // it changed since this version.
  const std::string data = " data-version=\"" + std::to_string(table.version()) +
                           "\" data-etag=\"" + HtmlEscape(page.etag) + "\" data-query=\"" +
                           HtmlEscape(again) + "\"";
  return Shell("VenkoIP board", "sites", body, data);
}

namespace {

// The operator's actions as plain forms, posted without the page's script: each carries the
// anti-forgery token (see board_actions.cpp), and forgetting asks for a ticked confirmation.
std::string ActionForms(const Site& site, const SiteRow& row, const SiteDetail& detail) {
  // Returns one section with the forms for a site; SitePage calls it only when there is a form
  // token.
  const std::string base = "/api/sites/" + row.site_key;
  // Built once and repeated in each form, because a browser posts only the fields of the form that
  // was submitted.
  const std::string token =
      "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlText(detail.form_token) + "\">";
  std::string html = "<section aria-labelledby=\"actions-heading\" class=\"actions\">"
                     "<h2 id=\"actions-heading\">Actions</h2>";
  // A datetime-local field sends no time zone, so the label has to tell the operator that the time
  // is read as UTC.
  html += "<form method=\"post\" action=\"" + base + "/silence\" class=\"silence\">" + token +
          "<label>Until (UTC) <input type=\"datetime-local\" name=\"until\" required></label> "
          "<label>Reason <input type=\"text\" name=\"reason\" maxlength=\"200\" required></label> "
          "<button type=\"submit\">Silence</button></form>";
  // Offered only while a silence is in force; the form for setting one is shown either way.
  if (SilencedAt(site, detail.now)) {
    html += "<form method=\"post\" action=\"" + base + "/unsilence\" class=\"unsilence\">" +
            token + "<button type=\"submit\">Unsilence</button></form>";
  }
  // An unticked checkbox sends nothing at all, so confirm=yes arrives only when the box was
  // ticked. This last form also closes the section.
  html += "<form method=\"post\" action=\"" + base + "/forget\" class=\"forget\">" + token +
          "<label><input type=\"checkbox\" name=\"confirm\" value=\"yes\" required> Forget this "
          "site: its record, reports and events go until it reports again</label> "
          "<button type=\"submit\">Forget</button></form></section>";
  return html;
}

}  // namespace

std::string SitePage(const SiteDetail& detail) {
  const Site& site = detail.site;
  const SiteRow row = RowOf(site, detail.rules);
  // The gaps must come before the outages, which take them as input along with the reports. Both
  // lists are then shared by the two timelines, and the outages by the table below.
  const std::vector<BoardGap> gaps = BoardGaps(detail.board_events);
  const std::vector<Outage> outages = Outages(detail.reports, detail.rules, detail.now, gaps);
  // Already escaped, for use in the body only.
  const std::string name = HtmlText(site.id);

  std::string body = "<header><nav><a href=\"/\">All sites</a></nav><h1><span class=\"site-name\">" +
                     name + "</span> " + StateBadge(row.state) +
                     (site.conflict_since != 0 ? " <span class=\"conflict\">conflict</span>" : "") +
                     "</h1></header><main>";
  body += "<dl class=\"facts\">";
  body += "<dt>Site key</dt><dd><code>" + row.site_key + "</code></dd>";
  body += "<dt>Address</dt><dd class=\"address\">" + HtmlText(row.address) + "</dd>";
  if (site.conflict_since != 0) {
    body += "<dt>Conflict</dt><dd class=\"conflict\">" + ConflictAddressesText(site, detail.rules) +
            " report under this identifier, since " +
            TimeElement(site.conflict_since, RelativeText(site.conflict_since, detail.now), "ago") +
            "</dd>";
  }
  body += "<dt>Interval</dt><dd>" + IntervalText(row.interval_min);
  // A longer interval than the board judges: the site is late after the cap, not after what
  // it announced.
  if (row.judged_interval_min != row.interval_min) {
    // For example, an announced interval of 3000 with a judged one of 1440 adds "judged at 1440
    // min" after the announced value.
    body += " <span class=\"judged\">judged at " + std::to_string(row.judged_interval_min) +
            " min</span>";
  }
  body += "</dd>";
  body += "<dt>Last report</dt><dd>" +
          TimeElement(row.last_report, RelativeText(row.last_report, detail.now), "ago") + "</dd>";
  body += "<dt>Next expected</dt><dd>" +
          TimeElement(row.next_expected, RelativeText(row.next_expected, detail.now), "ago") + "</dd>";
  // A hold_until of 0 means no hold. A site already down does not get this line.
  if (site.hold_until != 0 && site.state != State::kDown) {
    body += "<dt>Judged from</dt><dd class=\"judged\">" +
            TimeElement(site.hold_until, RelativeText(site.hold_until, detail.now), "ago") +
            " (the board was not listening when a report was due)</dd>";
  }
  body += "<dt>Grace</dt><dd>" + DurationText(GraceMs(detail.rules, row.interval_min)) + "</dd>";
  body += "<dt>First seen</dt><dd>" + TimeElement(site.first_seen, Rfc3339(site.first_seen), "exact") +
          "</dd>";
  body += "<dt>Reports</dt><dd>" + std::to_string(row.reports) + "</dd>";
  if (SilencedAt(site, detail.now)) {
    body += "<dt>Silenced</dt><dd class=\"silenced\">silenced until " +
            TimeElement(site.silenced_until, Rfc3339(site.silenced_until), "exact") + ", " +
            HtmlText(site.silence_reason) + "</dd>";
  }
  // Without DNS details the whole entry is left out.
  if (detail.dns) {
    const SiteDns& dns = *detail.dns;
    body += "<dt>DNS</dt><dd class=\"dns\">";
    if (!dns.name.empty()) {
      body += "<code>" + HtmlText(dns.name) + "</code>" + (dns.published ? " published" : "");
      // The comma is written only between a name and a note, so either can stand alone: a
      // published name with a note reads "name published, note".
      if (!dns.note.empty()) body += ", ";
    }
    body += HtmlText(dns.note);
    if (!dns.last_error.empty()) {
      body += "<br><span class=\"dns-error\">last DNS error " +
              TimeElement(dns.last_error_at, RelativeText(dns.last_error_at, detail.now), "ago") +
              ": " + HtmlText(dns.last_error) + "</span>";
    }
    body += "</dd>";
  }
  body += "</dl>";
  // An empty token leaves the actions out, since the forms would have none to carry.
  if (!detail.form_token.empty()) body += ActionForms(site, row, detail);

  const std::string site_text = Utf8Text(site.id);
  body += "<section aria-labelledby=\"day-heading\"><h2 id=\"day-heading\">Last 24 hours</h2>" +
          TimelineSvg(detail.reports, outages, gaps, detail.now - kDayMs, detail.now, "day",
                      "Reports of " + site_text + " over the last 24 hours") +
          "</section>";
  body += "<section aria-labelledby=\"week-heading\"><h2 id=\"week-heading\">Last 7 days</h2>" +
          TimelineSvg(detail.reports, outages, gaps, detail.now - 7 * kDayMs, detail.now, "week",
                      "Reports of " + site_text + " over the last 7 days") +
          "</section>";

  body += "<section aria-labelledby=\"outages-heading\"><h2 id=\"outages-heading\">Outages</h2>";
  std::string outage_rows;
  // Walks backwards to list the newest outage first.
  for (auto it = outages.rbegin(); it != outages.rend(); ++it) {
    // Stopping here relies on the outages being in time order: once one ended over 7 days ago, the
    // earlier ones did too. The test is on the end, so an outage from 9 to 6 days ago is still
    // listed, with its full length of 3 days.
    if (it->to < detail.now - 7 * kDayMs) break;
    outage_rows += "<tr><td data-label=\"From\">" + TimeElement(it->from, Rfc3339(it->from), "exact") +
                   "</td><td data-label=\"To\">" +
                   (it->ongoing ? std::string("still overdue")
                                : TimeElement(it->to, Rfc3339(it->to), "exact")) +
                   "</td><td data-label=\"Length\">" + DurationText(it->to - it->from) + "</td></tr>";
  }
  body += outage_rows.empty()
              ? "<p>No report came late in the last 7 days.</p>"
              : "<table class=\"outages\"><thead><tr><th scope=\"col\">From</th><th scope=\"col\">To</th>"
                "<th scope=\"col\">Length</th></tr></thead><tbody>" + outage_rows + "</tbody></table>";
  body += "</section>";

  body += "<section aria-labelledby=\"addresses-heading\"><h2 id=\"addresses-heading\">Addresses</h2>"
          "<table class=\"addresses\"><thead><tr><th scope=\"col\">Address</th>"
          "<th scope=\"col\">First seen</th><th scope=\"col\">Last seen</th></tr></thead><tbody>";
  // The history is kept oldest first, as AddressChanges also needs, so going backwards shows the
  // latest address on top.
  for (auto it = site.addresses.rbegin(); it != site.addresses.rend(); ++it) {
    body += "<tr><td data-label=\"Address\" class=\"address\">" + HtmlText(it->address) +
            "</td><td data-label=\"First seen\">" +
            TimeElement(it->first_seen, Rfc3339(it->first_seen), "exact") +
            "</td><td data-label=\"Last seen\">" +
            TimeElement(it->last_seen, Rfc3339(it->last_seen), "exact") + "</td></tr>";
  }
  body += "</tbody></table></section>";

  body += "<section aria-labelledby=\"events-heading\"><h2 id=\"events-heading\">Events</h2>";
  if (detail.events.empty()) {
    body += "<p>No event yet: the site has not changed state, address or interval.</p>";
  } else {
    body += "<table class=\"events\"><thead><tr><th scope=\"col\">Time</th><th scope=\"col\">Event</th>"
            "<th scope=\"col\">Address</th></tr></thead><tbody>";
    for (auto it = detail.events.rbegin(); it != detail.events.rend(); ++it) {
      const std::string kind(EventName(it->kind));
      // Holds markup, since some kinds include a time element, and goes into the row unescaped.
      // Free text such as the actor or the detail must therefore be escaped as it is added.
      std::string what;
      // The meaning of an event's value depends on its kind: minutes for an interval, a number of
      // addresses for a conflict, and the end time in milliseconds for a silence.
      switch (it->kind) {
        case EventKind::kAddress: what = "address changed"; break;
        case EventKind::kInterval:
          what = "interval changed from " +
                 IntervalText(static_cast<std::uint32_t>(it->previous_value)) + " to " +
                 IntervalText(static_cast<std::uint32_t>(it->value));
          break;
        case EventKind::kConflict:
          what = "conflict: " + std::to_string(it->value) + " addresses report";
          break;
        case EventKind::kConflictEnd: what = "conflict ended: one address reports"; break;
        case EventKind::kSilence:
          what = "silenced by " + HtmlText(it->actor) + " until " +
                 TimeElement(it->value, Rfc3339(it->value), "exact") + ", " + HtmlText(it->detail);
          break;
        case EventKind::kUnsilence: what = "silence ended by " + HtmlText(it->actor); break;
        // Every kind without a case of its own is shown as a change of state, so a new kind that
        // is something else needs a case here.
        default: what = "turned " + std::string(StateName(it->state)); break;
      }
      std::string address = HtmlText(it->address);
      // The address is already escaped at this point, so only the previous one is escaped before
      // the two are joined as old → new.
      if (it->kind == EventKind::kAddress) address = HtmlText(it->previous_address) + " → " + address;
      // A conflict uses the previous address for another address in the conflict, not an older
      // one, hence a comma and no arrow.
      if (it->kind == EventKind::kConflict) address += ", " + HtmlText(it->previous_address);
      body += "<tr class=\"event event-" + kind + "\"><td data-label=\"Time\">" +
              TimeElement(it->time, Rfc3339(it->time), "exact") + "</td><td data-label=\"Event\">" +
              what + "</td><td data-label=\"Address\" class=\"address\">" + address + "</td></tr>";
    }
    body += "</tbody></table>";
  }
  body += "</section></main>";
  // Passes the raw id and not the escaped name, because Shell escapes the title and would
  // otherwise do it twice.
  return Shell(site.id + " - VenkoIP board", "site", body);
}

// Fixed text that does not repeat the requested key. Only the page is made here; the caller has to
// set the response's status.
std::string NotFoundPage() {
  return Shell("No such site - VenkoIP board", "missing",
               "<header><nav><a href=\"/\">All sites</a></nav><h1>No such site</h1></header>"
               "<main><p>The board knows no site by this key.</p></main>");
}

}  // namespace venkoip::board
