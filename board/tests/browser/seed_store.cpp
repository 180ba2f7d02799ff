// Writes a board store for the browser tier through the board's own rules and store: sites
// in every state at the time it runs, with report logs, an outage, an address change, an
// identifier full of markup and non-ASCII bytes, and a span of half an hour four hours ago
// in which no board was listening (its "board" event; the reports sent then reached nobody,
// and the sites were re-armed at its end as a restarting board does), with the events the
// rules gave on the way. It writes no heartbeat: to the board that opens it, the store is
// new, so nothing is re-armed again and the seeded states stand.
//
//   board_seed_store DB_PATH GRACE_SECONDS
//   board_seed_store DB_PATH GRACE_SECONDS --many N
//
// With --many, the store holds N sites instead (site-0000000 on), one report each, all in
// one commit: a few down (every 2500th from site-0001250), the thirty after site-0000000
// late, the rest up; so the first page of the list holds sites in every state, and a late
// site that turns up stays on it.
//
// Prints one line per site: its state and key, so the test knows what to expect.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sites/rules.h"
#include "store/sqlite/sqlite_store.h"
#include "view/text.h"

using namespace venkoip::board;

namespace {

constexpr TimeMs kMin = 60'000;

struct Plan {
  std::string id;
  std::uint32_t interval_min;
  // Minutes before now of each report (the last ones 2 minutes or less ago for the up
  // sites), oldest first, and the address it came from.
  std::vector<std::pair<TimeMs, std::string>> reports;
};

// Every `step` minutes from `first` down to `last` minutes ago.
void Every(Plan& plan, TimeMs first, TimeMs last, TimeMs step, const std::string& address) {
  for (TimeMs ago = first; ago >= last; ago -= step) plan.reports.push_back({ago, address});
}

// N sites with one report each, judged at `now`, as one batch.
Batch ManySites(std::size_t count, const Rules& rules, TimeMs now) {
  Batch batch;
  batch.reports.reserve(count);
  batch.sites.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "site-%07zu", i);
    // Down: 15-minute reports, the last 3 hours ago. Late: 30-minute ones, the last 35
    // minutes ago (down only after 60 minutes and the grace). Up: 30-minute ones, the last
    // 1 to 10 minutes ago, so their deadlines do not all fall at once.
    const bool down = i % 2500 == 1250;
    const bool late = i >= 1 && i <= 30;
    const std::uint32_t interval = down ? 15 : 30;
    const TimeMs ago = down ? 180 : late ? 35 : 1 + static_cast<TimeMs>(i % 10);
    char address[32];
    std::snprintf(address, sizeof address, "10.%zu.%zu.%zu", (i >> 16) & 0xFF, (i >> 8) & 0xFF,
                  i & 0xFF);
    const Report report{id, address, interval, now - ago * kMin};
    Site site = NewSite(report);
    std::vector<Event> events = AdvanceSite(site, rules, now);
    batch.events.insert(batch.events.end(), events.begin(), events.end());
    batch.reports.push_back(report);
    batch.sites.push_back(SiteWrite{std::move(site), true, State::kUp, 1, true});
  }
  return batch;
}

void PrintSites(const Batch& batch, const Rules& rules, TimeMs now) {
  for (const SiteWrite& write : batch.sites) {
    std::printf("%s %s\n", std::string(StateName(StateAt(write.site, rules, now))).c_str(),
                SiteKey(write.site.id).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool many = argc == 5 && std::string(argv[3]) == "--many";
  if (argc != 3 && !many) {
    std::fprintf(stderr, "usage: board_seed_store DB_PATH GRACE_SECONDS [--many N]\n");
    return 2;
  }
  const TimeMs now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const Rules rules{std::stoll(argv[2]) * 1000};
  if (many) {
    try {
      Batch batch = ManySites(std::stoul(argv[4]), rules, now);
      OpenSqliteStore(argv[1])->Commit(batch);
      PrintSites(batch, rules, now);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "board_seed_store: %s\n", error.what());
      return 1;
    }
    return 0;
  }

  std::vector<Plan> plans;
  // Up: every 15 minutes for two days, with a 2-hour hole 6 hours ago (an outage).
  Plan alpha{"alpha-up", 15, {}};
  Every(alpha, 48 * 60, 8 * 60, 15, "192.0.2.10");
  Every(alpha, 6 * 60 + 2, 2, 15, "192.0.2.10");
  plans.push_back(alpha);
  // Late: 30-minute reports until 35 minutes ago (late from 30 min + the grace, down from
  // 60 min + the grace: the test has over 20 minutes to send the report that makes it up).
  Plan bravo{"bravo-late", 30, {}};
  Every(bravo, 6 * 60 + 35, 35, 30, "192.0.2.20");
  plans.push_back(bravo);
  // Down: 15-minute reports that stopped 3 hours ago.
  Plan charlie{"charlie-down", 15, {}};
  Every(charlie, 10 * 60, 3 * 60, 15, "192.0.2.30");
  plans.push_back(charlie);
  // Up, moved from one address to another an hour ago.
  Plan delta{"delta-moved", 10, {}};
  Every(delta, 5 * 60, 70, 10, "192.0.2.40");
  Every(delta, 62, 2, 10, "198.51.100.40");
  plans.push_back(delta);
  // Up, named with markup, a script, a broken attribute, non-ASCII text and invalid bytes.
  Plan hostile{std::string("<script>document.title='pwned'</script>\"><img src=x "
                           "onerror=\"document.title='pwned'\"> caf\xC3\xA9 \xE2\x9C\x93 \xFF\xFE&amp;"),
               30, {}};
  Every(hostile, 181, 1, 30, "192.0.2.50");
  plans.push_back(hostile);

  // The board was not listening from 241 to 209 minutes ago (bounds that fall on no plan's
  // report): every report in between is lost.
  const TimeMs gap_from = now - 241 * kMin;
  const TimeMs gap_to = now - 209 * kMin;
  for (Plan& plan : plans) {
    std::erase_if(plan.reports, [&](const auto& report) {
      const TimeMs time = now - report.first * kMin;
      return time > gap_from && time < gap_to;
    });
  }

  try {
    // One site's reports applied in order as the writer would, the gap judged as a restart
    // at its end judges it, then the deadlines passed since the last report; all in one
    // commit.
    Batch batch;
    Event gap{EventKind::kBoard, std::string(), std::string(), std::string(), State::kUp, gap_to};
    gap.value = gap_to;
    gap.previous_value = gap_from;
    batch.events.push_back(gap);
    for (const Plan& plan : plans) {
      std::optional<Site> site;
      auto add = [&](std::vector<Event> events) {
        batch.events.insert(batch.events.end(), events.begin(), events.end());
      };
      auto cross_gap = [&] {
        if (!site || site->last_report >= gap_from) return;
        add(AdvanceSite(*site, rules, gap_from));  // while the board was listening
        Rearm(*site, rules, gap_to);
      };
      for (const auto& [ago, address] : plan.reports) {
        const Report report{plan.id, address, plan.interval_min, now - ago * kMin};
        if (report.time > gap_to) cross_gap();
        if (!site) {
          site = NewSite(report);
        } else {
          add(ApplyReport(*site, rules, report));
        }
        batch.reports.push_back(report);
      }
      cross_gap();
      add(AdvanceSite(*site, rules, now));
      batch.sites.push_back(SiteWrite{*site, true, State::kUp, site->reports, true});
    }
    OpenSqliteStore(argv[1])->Commit(batch);
    PrintSites(batch, rules, now);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "board_seed_store: %s\n", error.what());
    return 1;
  }
  return 0;
}
