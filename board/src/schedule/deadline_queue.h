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
  DeadlineQueue() = default;
  // The order holds pointers to the map's keys, which a copy would not carry over.
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // Sets or replaces the site's deadline; nullopt removes it.
  void Set(const std::string& site, std::optional<TimeMs> at);
  std::optional<TimeMs> Earliest() const;
  // Removes and returns the sites whose deadline is at or before `now`, earliest first.
  std::vector<std::string> PopDue(TimeMs now);
  std::size_t Size() const { return by_site_.size(); }

 private:
  // (time, site), the site being the map's own key: the front is the earliest.
  using Key = std::pair<TimeMs, const std::string*>;
  struct ByTime {
    bool operator()(const Key& a, const Key& b) const {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    }
  };
  using Order = std::set<Key, ByTime>;
  // Each site's place in the order, so that a site never has two deadlines, no stale entry
  // is ever popped, and replacing a deadline neither searches the order nor copies the
  // identifier. A new deadline is usually the latest (a report's next one), so it is put at
  // the end when it belongs there.
  Order by_time_;
  std::unordered_map<std::string, Order::iterator> by_site_;
};

}  // namespace venkoip::board
