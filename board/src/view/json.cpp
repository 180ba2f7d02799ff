/*
 * Turns a snapshot's page of sites, one site's detail or a list of events into JSON text for the
 * board's API. SiteObject and EventObject each build one object, and the public functions gather
 * these into a body and pass it to Dump. Client bytes go through Utf8Text and times through
 * Rfc3339 on the way. A key that does not apply is left out rather than set to null, so a reader
 * tests for its presence.
 */
#include "view/json.h"

#include <nlohmann/json.hpp>

#include "view/text.h"

namespace venkoip::board {

namespace {

using nlohmann::json;

// The derived fields come from RowOf, so the API shows the same values as the other views of a
// row. The optional parts are read from the site itself, since a row does not carry them.
json SiteObject(const Site& site, const Rules& rules, TimeMs now) {
  const SiteRow row = RowOf(site, rules);
  json object{{"site", row.site},
              {"site_key", row.site_key},
              {"state", StateName(row.state)},
              {"address", Utf8Text(row.address)},
              {"interval", row.interval_min},
              {"last_report", Rfc3339(row.last_report)},
              {"next_expected", Rfc3339(row.next_expected)},
              {"reports", row.reports}};
  // Shown only when they apply: an interval above the cap, and a site given time after the
  // board was not listening.
  if (row.judged_interval_min != row.interval_min) {
    object["judged_interval"] = row.judged_interval_min;
  }
  // Zero stands for no hold. A site that is down gets no "judged_from", even if its hold_until is
  // set.
  if (site.hold_until != 0 && site.state != State::kDown) {
    object["judged_from"] = Rfc3339(site.hold_until);
  }
  if (site.conflict_since != 0) {
    json addresses = json::array();
    for (const std::string& address : ReportingAddresses(site, rules)) {
      addresses.push_back(Utf8Text(address));
    }
    object["conflict"] = {{"since", Rfc3339(site.conflict_since)}, {"addresses", std::move(addresses)}};
  }
  // The silence fields can outlast the silence, so the time decides. With silenced_until 5000 the
  // object appears at now 4999 and is gone at 5000.
  if (SilencedAt(site, now)) {
    object["silenced"] = {{"until", Rfc3339(site.silenced_until)},
                          {"reason", Utf8Text(site.silence_reason)}};
  }
  return object;
}

// The number fields of an event mean different things by kind: value is a count of addresses for a
// conflict, an interval for an interval change, and a time for a board gap or a silence. Each kind
// must therefore be given its own keys here.
json EventObject(const Event& event) {
  json entry{{"id", event.id},
             {"event", EventName(event.kind)},
             {"time", Rfc3339(event.time)},
             {"state", StateName(event.state)},
             {"address", Utf8Text(event.address)}};
  if (event.kind == EventKind::kAddress || event.kind == EventKind::kConflict) {
    entry["previous_address"] = Utf8Text(event.previous_address);
  }
  if (event.kind == EventKind::kConflict) entry["addresses"] = event.value;
  if (event.kind == EventKind::kInterval) {
    entry["interval"] = event.value;
    entry["previous_interval"] = event.previous_value;
  }
  if (event.kind == EventKind::kBoard) {
    entry["from"] = Rfc3339(event.previous_value);
    entry["to"] = Rfc3339(event.value);
  }
  if (event.kind == EventKind::kSummary) entry["count"] = event.value;
  if (event.kind == EventKind::kForget || event.kind == EventKind::kSilence ||
      event.kind == EventKind::kUnsilence) {
    entry["actor"] = Utf8Text(event.actor);
  }
  if (event.kind == EventKind::kSilence) {
    entry["until"] = Rfc3339(event.value);
    entry["reason"] = Utf8Text(event.detail);
  }
  if (event.kind == EventKind::kForget) {
    entry["count"] = event.value;
    // For a forget, previous_value serves as a flag: nonzero means detail describes a selection of
    // sites, zero that it names a single site.
    entry[event.previous_value != 0 ? "selection" : "site"] = Utf8Text(event.detail);
  }
  return entry;
}

// Every text above is already valid UTF-8; replacing rather than throwing is a second line
// of defence, so a view can never fail on what a client sent.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string SitesJson(const Snapshot& snapshot, const Page& page, const PageQuery& query) {
  const SiteTable& table = *snapshot.table;
  json counts = json::object();
  for (State state : {State::kDown, State::kLate, State::kUp}) {
    counts[std::string(StateName(state))] = table.count(state);
  }
  // Started as an explicit array, because a default json value is null and an empty page would
  // otherwise show null instead of [].
  json sites = json::array();
  json keys = json::array();
  for (const SiteTable::Entry* entry : page.entries) {
    // On a live update the keys name the whole page in order, while only changed sites are sent in
    // full. With since 7 and entries at versions 5, 8 and 7, three keys go out but one site, the
    // one at 8.
    if (query.since) keys.push_back(SiteKey(entry->site->id));
    if (!query.since || entry->version > *query.since) {
      sites.push_back(SiteObject(*entry->site, snapshot.rules, snapshot.now));
    }
  }
  // The version, total and counts describe the whole table, whatever the query filters. The
  // version comes from the table that supplied the counts, so a client can send it back as since.
  json body{{"version", table.version()},
            {"total", table.size()},
            {"counts", std::move(counts)},
            {"in_conflict", table.in_conflict()},
            {"sites", std::move(sites)}};
  if (page.next) body["next"] = *page.next;
  if (query.since) body["keys"] = std::move(keys);
  return Dump(body);
}

std::string SiteJson(const SiteDetail& detail) {
  json site = SiteObject(detail.site, detail.rules, detail.now);
  site["first_seen"] = Rfc3339(detail.site.first_seen);
  json addresses = json::array();
  for (const AddressSeen& seen : detail.site.addresses) {
    addresses.push_back({{"address", Utf8Text(seen.address)},
                         {"first_seen", Rfc3339(seen.first_seen)},
                         {"last_seen", Rfc3339(seen.last_seen)}});
  }
  site["addresses"] = std::move(addresses);
  json log = json::array();
  for (const LoggedReport& report : detail.reports) {
    json line{{"time", Rfc3339(report.time)},
              {"address", Utf8Text(report.address)},
              {"interval", report.interval_min}};
    if (report.repeats != 0) line["repeats"] = report.repeats;
    log.push_back(std::move(line));
  }
  site["report_log"] = std::move(log);
  json events = json::array();
  for (const Event& event : detail.events) events.push_back(EventObject(event));
  site["events"] = std::move(events);
  json gaps = json::array();
  // The list can hold other kinds of the board's own events; the gaps alone belong under this key.
  for (const Event& event : detail.board_events) {
    if (event.kind == EventKind::kBoard) gaps.push_back(EventObject(event));
  }
  site["board_gaps"] = std::move(gaps);
  if (detail.dns) {
    json dns{{"published", detail.dns->published}};
    if (!detail.dns->name.empty()) dns["name"] = detail.dns->name;
    if (!detail.dns->note.empty()) dns["note"] = detail.dns->note;
    if (!detail.dns->last_error.empty()) {
      dns["last_error"] = {{"error", detail.dns->last_error},
                           {"time", Rfc3339(detail.dns->last_error_at)}};
    }
    site["dns"] = std::move(dns);
  }
  return Dump(site);
}

std::string EventsJson(const std::vector<Event>& events) {
  json list = json::array();
  for (const Event& event : events) list.push_back(EventObject(event));
  return Dump(list);
}

}  // namespace venkoip::board
