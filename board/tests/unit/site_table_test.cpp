// The published table of sites against a plain ordered map, through many random commits:
// the order per state, the counts, lookups, cursors, the versions of changed sites, and that
// a table once published never changes whatever the tables after it do.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "sites/site_table.h"

namespace venkoip::board {
namespace {

// What the test remembers of a site. version is the table version of the last commit that put it,
// and reports holds a random number that tells one put from another.
struct Model {
  State state;
  bool conflict;
  std::uint64_t version;
  std::uint64_t reports;
};

std::vector<std::pair<std::string, Model>> Contents(const SiteTable& table) {
  std::vector<std::pair<std::string, Model>> out;
  table.VisitAll([&](const SiteTable::Entry& e) {
    // The values are copied out, so a list made now can later be compared with what the same table
    // shows then.
    out.push_back({e.site->id, Model{e.site->state, e.site->conflict_since != 0, e.version,
                                     e.site->reports}});
    // Returning true goes on to the next entry; the cursor probe below returns false to stop
    // early.
    return true;
  });
  return out;
}

TEST(SiteTable, MatchesAnOrderedMapThroughRandomCommits) {
  std::mt19937 random(20261214);
  // Few enough identifiers that puts hit existing sites and chunks split and shrink; a third
  // of them alike in their first 16 bytes, a third alike but for zero bytes at their end.
  auto id_of = [&](int n) {
    const int k = n * 7919 % 5000;
    switch (k % 3) {
      case 0:
        return "site-" + std::to_string(k);
      case 1:
        return "site-with-a-long-shared-name-" + std::to_string(k);
      default:
        return "x" + std::string(static_cast<std::size_t>(k % 20), '\0') +
               (k % 2 == 0 ? std::to_string(k) : "");
    }
  };
  std::map<std::string, Model> model;
  SiteTable table;
  std::vector<std::pair<SiteTable, std::vector<std::pair<std::string, Model>>>> kept;

  for (int round = 0; round < 300; ++round) {
    std::vector<Site> put;
    std::vector<std::string> forget;
    const int changes = round < 10 ? 1500 : static_cast<int>(random() % 200);
    for (int i = 0; i < changes; ++i) {
      const std::string id = id_of(static_cast<int>(random() % 5000));
      if (random() % 4 == 0) {
        forget.push_back(id);
        continue;
      }
      Site site;
      site.id = id;
      site.state = static_cast<State>(random() % 3);
      site.conflict_since = random() % 5 == 0 ? 1 : 0;
      site.reports = random();
      put.push_back(site);
    }
    // The model: forgets first, then puts, the last put of an identifier winning.
    const std::uint64_t version = table.version() + 1;
    std::map<std::string, Site> last;
    for (const Site& site : put) last[site.id] = site;
    for (const std::string& id : forget) {
      if (last.count(id) == 0) model.erase(id);
    }
    for (const auto& [id, site] : last) {
      model[id] = Model{site.state, site.conflict_since != 0, version, site.reports};
    }

    // Every other commit comes with the records looked up already, as the writer gives them.
    std::vector<const Site*> held;
    if (round % 2 == 1) {
      for (const Site& site : put) held.push_back(table.FindSite(site.id));
    }
    table = table.With(put, forget, held);
    ASSERT_EQ(table.version(), version);

    std::vector<std::pair<std::string, Model>> expected;
    std::size_t conflicts = 0;
    for (State state : {State::kDown, State::kLate, State::kUp}) {
      std::size_t count = 0;
      for (const auto& [id, m] : model) {
        if (m.state != state) continue;
        expected.push_back({id, m});
        ++count;
        conflicts += m.conflict;
      }
      ASSERT_EQ(table.count(state), count) << round;
    }
    const auto actual = Contents(table);
    ASSERT_EQ(actual.size(), expected.size()) << round;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i].first, expected[i].first) << round;
      ASSERT_EQ(actual[i].second.state, expected[i].second.state);
      ASSERT_EQ(actual[i].second.version, expected[i].second.version) << actual[i].first;
      ASSERT_EQ(actual[i].second.reports, expected[i].second.reports);
    }
    ASSERT_EQ(table.in_conflict(), conflicts);

    // Lookups, known and not, and a cursor anywhere (also between identifiers).
    for (int probe = 0; probe < 20; ++probe) {
      const std::string id = id_of(static_cast<int>(random() % 5000));
      const SiteTable::Entry* entry = table.Find(id);
      auto it = model.find(id);
      ASSERT_EQ(entry != nullptr, it != model.end()) << id;
      if (entry != nullptr) {
        ASSERT_EQ(entry->site->reports, it->second.reports);
      }

      const State state = static_cast<State>(random() % 3);
      const std::string after = probe % 2 ? id : id + "!";
      std::vector<std::string> seen;
      table.Visit(state, std::string_view(after), [&](const SiteTable::Entry& e) {
        seen.push_back(e.site->id);
        return seen.size() < 5;
      });
      std::vector<std::string> wanted;
      for (auto m = model.upper_bound(after); m != model.end() && wanted.size() < 5; ++m) {
        if (m->second.state == state) wanted.push_back(m->first);
      }
      ASSERT_EQ(seen, wanted) << after;
    }
    if (round % 50 == 0) kept.push_back({table, actual});
  }
  for (const auto& [old, contents] : kept) {
    const auto now = Contents(old);
    ASSERT_EQ(now.size(), contents.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      ASSERT_EQ(now[i].first, contents[i].first);
      ASSERT_EQ(now[i].second.version, contents[i].second.version);
      ASSERT_EQ(now[i].second.reports, contents[i].second.reports);
    }
  }
}

TEST(SiteTable, AnEmptyCommitStillMovesTheVersionAndForgettingTheUnknownIsHarmless) {
  // A table made from no sites is already at version 1, so the commit that only forgets an unknown
  // site must bring it to 2.
  SiteTable table = SiteTable::Of({});
  EXPECT_EQ(table.version(), 1u);
  table = table.With({}, {"never-seen"});
  EXPECT_EQ(table.version(), 2u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(""), nullptr);
}

}  // namespace
}  // namespace venkoip::board
