#include "schedule/deadline_queue.h"

namespace venkoip::board {

void DeadlineQueue::Set(const std::string& site, std::optional<TimeMs> at) {
  auto it = by_site_.find(site);
  if (it != by_site_.end()) {
    if (at && *at == it->second->first) return;
    by_time_.erase(it->second);
    if (!at) {
      by_site_.erase(it);
      return;
    }
  } else {
    if (!at) return;
    it = by_site_.emplace(site, by_time_.end()).first;
  }
  it->second = by_time_.emplace_hint(by_time_.end(), *at, &it->first);
}

std::optional<TimeMs> DeadlineQueue::Earliest() const {
  if (by_time_.empty()) return std::nullopt;
  return by_time_.begin()->first;
}

std::vector<std::string> DeadlineQueue::PopDue(TimeMs now) {
  std::vector<std::string> due;
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    std::string site = *by_time_.begin()->second;
    by_time_.erase(by_time_.begin());
    by_site_.erase(site);
    due.push_back(std::move(site));
  }
  return due;
}

}  // namespace venkoip::board
