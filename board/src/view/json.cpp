#include "view/json.h"

#include <nlohmann/json.hpp>

#include "view/text.h"

namespace venkoip::board {

namespace {

using nlohmann::json;

json SiteObject(const Site& site, const Rules& rules, TimeMs now) {
  const SiteRow row = RowOf(site, rules, now);
  return json{{"site", row.site},
              {"site_key", row.site_key},
              {"state", StateName(row.state)},
              {"address", Utf8Text(row.address)},
              {"interval", row.interval_min},
              {"last_report", Rfc3339(row.last_report)},
              {"next_expected", Rfc3339(row.next_expected)},
              {"reports", row.reports}};
}

// Every text above is already valid UTF-8; replacing rather than throwing is a second line
// of defence, so a view can never fail on what a client sent.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string SitesJson(const Snapshot& snapshot) {
  json sites = json::array();
  for (const Site& site : snapshot.sites) sites.push_back(SiteObject(site, snapshot.rules, snapshot.now));
  return Dump(sites);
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
    log.push_back({{"time", Rfc3339(report.time)},
                   {"address", Utf8Text(report.address)},
                   {"interval", report.interval_min}});
  }
  site["report_log"] = std::move(log);
  json events = json::array();
  for (const Event& event : detail.events) {
    json entry{{"event", EventName(event.kind)},
               {"time", Rfc3339(event.time)},
               {"state", StateName(event.state)},
               {"address", Utf8Text(event.address)}};
    if (event.kind == EventKind::kAddress) entry["previous_address"] = Utf8Text(event.previous_address);
    events.push_back(std::move(entry));
  }
  site["events"] = std::move(events);
  return Dump(site);
}

}  // namespace venkoip::board
