#include "sites/registry.h"

#include <algorithm>
#include <utility>

namespace venkoip::board {

Registry::Registry(Rules rules, std::size_t max_sites, DeadlineSink* deadlines)
    : rules_(rules), max_sites_(max_sites), deadlines_(deadlines) {}

void Registry::Publish(const Site& site) {
  if (deadlines_ != nullptr) deadlines_->SetDeadline(site.id, NextDeadline(site, rules_));
}

void Registry::Load(std::vector<Site> sites) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [id, site] : sites_) {
    if (deadlines_ != nullptr) deadlines_->SetDeadline(id, std::nullopt);
  }
  sites_.clear();
  sites_.reserve(sites.size());
  for (Site& site : sites) {
    std::string id = site.id;
    auto [it, inserted] = sites_.insert_or_assign(std::move(id), std::move(site));
    Publish(it->second);
  }
}

std::optional<Change> Registry::Apply(const Report& report) {
  std::lock_guard<std::mutex> guard(mutex_);
  Change change;
  auto it = sites_.find(report.site);
  if (it == sites_.end()) {
    if (sites_.size() >= max_sites_) return std::nullopt;
    it = sites_.emplace(report.site, NewSite(report)).first;
    change.new_site = true;
  } else {
    change.events = ApplyReport(it->second, rules_, report);
  }
  Publish(it->second);
  change.site = it->second;
  return change;
}

std::optional<Change> Registry::Advance(const std::string& site, TimeMs now) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sites_.find(site);
  if (it == sites_.end()) return std::nullopt;
  std::vector<Event> events = AdvanceSite(it->second, rules_, now);
  // Republished even when nothing changed: the caller took the deadline off the queue, and a
  // site whose deadline has not come yet must get it back.
  Publish(it->second);
  if (events.empty()) return std::nullopt;
  return Change{it->second, std::move(events), false};
}

bool Registry::Forget(const std::string& site) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (sites_.erase(site) == 0) return false;
  if (deadlines_ != nullptr) deadlines_->SetDeadline(site, std::nullopt);
  return true;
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
  // Sorted outside the lock: a large table must not hold up the report writer.
  std::sort(sites.begin(), sites.end(),
            [](const Site& a, const Site& b) { return a.id < b.id; });
  return sites;
}

std::size_t Registry::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sites_.size();
}

}  // namespace venkoip::board
