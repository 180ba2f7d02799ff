/*
 * Keeps two indexes of the same deadlines, one by time and one by site, which must change
 * together: each entry in one has its twin in the other.
 */
#include "schedule/deadline_queue.h"

namespace venkoip::board {

void DeadlineQueue::Set(const std::string& site, std::optional<TimeMs> at) {
  auto it = by_site_.find(site);
  if (it != by_site_.end()) {
    if (at && *at == it->second) return;
    // The set is keyed by the old time, so this must happen before `it->second` is overwritten.
    by_time_.erase({it->second, site});
    if (!at) {
      by_site_.erase(it);
      return;
    }
    it->second = *at;
  } else {
    if (!at) return;
    by_site_.emplace(site, *at);
  }
  by_time_.emplace(*at, site);
}

std::optional<TimeMs> DeadlineQueue::Earliest() const {
  if (by_time_.empty()) return std::nullopt;
  return by_time_.begin()->first;
}

std::vector<std::string> DeadlineQueue::PopDue(TimeMs now) {
  std::vector<std::string> due;
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    auto node = by_time_.extract(by_time_.begin());
    // The extracted node still owns the name; it is moved out only after this lookup.
    by_site_.erase(node.value().second);
    due.push_back(std::move(node.value().second));
  }
  return due;
}

}  // namespace venkoip::board
