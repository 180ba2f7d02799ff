/*
 * Keeps two linked indexes in step: the map holds each site's place in the time order, and each
 * order entry points back at the map's key.
 */
#include "schedule/deadline_queue.h"

namespace venkoip::board {

void DeadlineQueue::Set(const std::string& site, std::optional<TimeMs> at) {
  auto it = by_site_.find(site);
  if (it == by_site_.end()) {
    if (!at) return;
    // The map entry comes first because the order needs its key's address, which rehashing leaves
    // valid; end() is a placeholder.
    it = by_site_.emplace(site, by_time_.end()).first;
    it->second = by_time_.emplace_hint(by_time_.end(), *at, &it->first);
    return;
  }
  if (at && *at == it->second->first) return;
  if (!at) {
    by_time_.erase(it->second);
    by_site_.erase(it);
    return;
  }
  // The site's own node moves to its new place: a report's new deadline costs no allocation.
  Order::node_type node = by_time_.extract(it->second);
  // Changed only while the node is outside the set, which sorts by it.
  node.value().first = *at;
  it->second = by_time_.insert(by_time_.end(), std::move(node));
}

std::optional<TimeMs> DeadlineQueue::Earliest() const {
  if (by_time_.empty()) return std::nullopt;
  return by_time_.begin()->first;
}

std::vector<std::string> DeadlineQueue::PopDue(TimeMs now) {
  std::vector<std::string> due;
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    // Copied first: erasing the map entry destroys the string pointed to.
    std::string site = *by_time_.begin()->second;
    by_time_.erase(by_time_.begin());
    by_site_.erase(site);
    due.push_back(std::move(site));
  }
  return due;
}

}  // namespace venkoip::board
