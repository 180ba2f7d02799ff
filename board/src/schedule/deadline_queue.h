#pragma once
// The earliest-deadline queue: at most one deadline per site, ordered by time. Not
// thread-safe (the Scheduler guards it); pure, so it is tested from memory.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sites/site.h"

namespace venkoip::board {

class DeadlineQueue {
 public:
  // Sets or replaces the site's deadline; nullopt removes it.
  void Set(const std::string& site, std::optional<TimeMs> at);
  std::optional<TimeMs> Earliest() const;
  // Removes and returns the sites whose deadline is at or before `now`, earliest first.
  std::vector<std::string> PopDue(TimeMs now);
  std::size_t Size() const { return by_site_.size(); }

 private:
  // Ordered by (time, site): the front is the earliest; the map finds a site's entry to
  // replace it, so a site never has two deadlines and no stale entry is ever popped.
  std::set<std::pair<TimeMs, std::string>> by_time_;
  std::unordered_map<std::string, TimeMs> by_site_;
};

}  // namespace venkoip::board
