#include "sites/registry.h"

#include <algorithm>
#include <utility>

namespace venkoip::board {

void Registry::Load(std::vector<Site> sites) {
  std::lock_guard<std::mutex> guard(mutex_);
  sites_.clear();
  sites_.reserve(sites.size());
  for (Site& site : sites) {
    std::string id = site.id;
    sites_.insert_or_assign(std::move(id), std::move(site));
  }
}

void Registry::Put(const std::vector<Site>& sites) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Site& site : sites) sites_.insert_or_assign(site.id, site);
}

bool Registry::Forget(const std::string& site) {
  std::lock_guard<std::mutex> guard(mutex_);
  return sites_.erase(site) != 0;
}

bool Registry::Contains(const std::string& site) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sites_.count(site) != 0;
}

std::optional<Site> Registry::Find(const std::string& site) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sites_.find(site);
  if (it == sites_.end()) return std::nullopt;
  return it->second;
}

std::vector<Site> Registry::Sites() const {
  std::vector<Site> sites;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sites.reserve(sites_.size());
    for (const auto& entry : sites_) sites.push_back(entry.second);
  }
  // Sorted outside the lock: a large table must not hold up the writer.
  std::sort(sites.begin(), sites.end(),
            [](const Site& a, const Site& b) { return a.id < b.id; });
  return sites;
}

std::size_t Registry::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sites_.size();
}

}  // namespace venkoip::board
