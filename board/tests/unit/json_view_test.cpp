// The JSON API bodies, read back with a JSON parser (which also refuses invalid UTF-8).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "view/json.h"

namespace venkoip::board {
namespace {

using nlohmann::json;

constexpr TimeMs kT0 = 1'765'432'100'000;  // 2025-12-11T05:48:20Z

Site MakeSite(std::string id, TimeMs last_report, std::uint32_t interval, std::string address) {
  Site site;
  site.id = std::move(id);
  site.first_seen = kT0 - 3'600'000;
  site.last_report = last_report;
  site.address = address;
  site.interval_min = interval;
  site.reports = 7;
  site.addresses = {{"192.0.2.1", kT0 - 3'600'000, kT0 - 600'000}, {address, kT0 - 500'000, last_report}};
  return site;
}

const std::string kHostile = std::string("\xFF<script>\"\n\0", 12);

TEST(SitesJson, OneObjectPerSiteWithTextKeyStateAndTimes) {
  Snapshot snapshot{kT0, Rules{}, {MakeSite("alpha", kT0 - 60'000, 15, "198.51.100.7"),
                                   MakeSite(kHostile, kT0 - 150'000, 1, "203.0.113.5")}};
  const json sites = json::parse(SitesJson(snapshot));
  EXPECT_EQ(sites, json::parse(R"([
    {"site": "alpha", "site_key": "alpha", "state": "up", "address": "198.51.100.7",
     "interval": 15, "last_report": "2025-12-11T05:47:20Z",
     "next_expected": "2025-12-11T06:02:20Z", "reports": 7},
    {"site": "\ufffd<script>\"\n\u0000", "site_key": "%FF%3Cscript%3E%22%0A%00",
     "state": "late", "address": "203.0.113.5", "interval": 1,
     "last_report": "2025-12-11T05:45:50Z", "next_expected": "2025-12-11T05:46:50Z",
     "reports": 7}])"));
  EXPECT_EQ(SitesJson(Snapshot{kT0, Rules{}, {}}), "[]");
}

TEST(SiteJson, AddsTheAddressHistoryTheReportLogAndTheEvents) {
  SiteDetail detail;
  detail.now = kT0;
  detail.site = MakeSite(kHostile, kT0 - 60'000, 1, "203.0.113.5");
  detail.reports = {{kT0 - 120'000, "192.0.2.1", 1}, {kT0 - 60'000, "203.0.113.5", 1}};
  detail.events = {
      {EventKind::kLate, kHostile, "192.0.2.1", "", State::kLate, kT0 - 100'000},
      {EventKind::kUp, kHostile, "203.0.113.5", "", State::kUp, kT0 - 60'000},
      {EventKind::kAddress, kHostile, "203.0.113.5", "192.0.2.1", State::kUp, kT0 - 60'000}};
  const json site = json::parse(SiteJson(detail));
  EXPECT_EQ(site["site_key"], "%FF%3Cscript%3E%22%0A%00");
  EXPECT_EQ(site["state"], "up");
  EXPECT_EQ(site["first_seen"], "2025-12-11T04:48:20Z");
  EXPECT_EQ(site["addresses"], json::parse(R"([
    {"address": "192.0.2.1", "first_seen": "2025-12-11T04:48:20Z",
     "last_seen": "2025-12-11T05:38:20Z"},
    {"address": "203.0.113.5", "first_seen": "2025-12-11T05:40:00Z",
     "last_seen": "2025-12-11T05:47:20Z"}])"));
  EXPECT_EQ(site["report_log"], json::parse(R"([
    {"time": "2025-12-11T05:46:20Z", "address": "192.0.2.1", "interval": 1},
    {"time": "2025-12-11T05:47:20Z", "address": "203.0.113.5", "interval": 1}])"));
  EXPECT_EQ(site["events"], json::parse(R"([
    {"event": "late", "time": "2025-12-11T05:46:40Z", "state": "late", "address": "192.0.2.1"},
    {"event": "up", "time": "2025-12-11T05:47:20Z", "state": "up", "address": "203.0.113.5"},
    {"event": "address", "time": "2025-12-11T05:47:20Z", "state": "up",
     "address": "203.0.113.5", "previous_address": "192.0.2.1"}])"));
}

}  // namespace
}  // namespace venkoip::board
