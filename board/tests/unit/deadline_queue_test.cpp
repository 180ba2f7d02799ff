// The deadline queue against a plain map of each site's deadline, through random sets,
// replacements, removals and pops: one deadline per site, popped earliest first (ties by
// site), none popped twice, none left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "schedule/deadline_queue.h"

namespace venkoip::board {
namespace {

TEST(DeadlineQueue, MatchesAMapOfDeadlinesThroughRandomChanges) {
  std::mt19937 random(20270104);
  std::map<std::string, TimeMs> model;
  DeadlineQueue queue;
  TimeMs now = 0;
  for (int round = 0; round < 20000; ++round) {
    // Long identifiers too, which a short-string buffer does not hold.
    const std::string site = (random() % 2 ? "s" : "a-site-whose-name-is-long-") +
                             std::to_string(random() % 300);
    switch (random() % 4) {
      case 0:
        queue.Set(site, std::nullopt);
        model.erase(site);
        break;
      case 3: {
        now += static_cast<TimeMs>(random() % 40);
        std::vector<std::pair<TimeMs, std::string>> expected;
        for (const auto& [id, at] : model) {
          if (at <= now) expected.emplace_back(at, id);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> ids;
        for (auto& [at, id] : expected) {
          ids.push_back(id);
          model.erase(id);
        }
        ASSERT_EQ(queue.PopDue(now), ids) << "round " << round;
        break;
      }
      default: {
        // Mostly later than every deadline so far, sometimes earlier, sometimes equal.
        const TimeMs at = random() % 5 == 0 ? now + static_cast<TimeMs>(random() % 20)
                                            : now + 1000 + static_cast<TimeMs>(round);
        queue.Set(site, at);
        model[site] = at;
      }
    }
    ASSERT_EQ(queue.Size(), model.size());
    std::optional<TimeMs> earliest;
    for (const auto& [id, at] : model) earliest = earliest ? std::min(*earliest, at) : at;
    ASSERT_EQ(queue.Earliest(), earliest) << "round " << round;
  }
}

}  // namespace
}  // namespace venkoip::board
