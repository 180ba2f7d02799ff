#pragma once
// The table of every site in memory, and the one place where reports and deadlines are
// applied to it. Thread-safe: every member takes the table's lock, so the report writer,
// the deadline thread and the views may call it at the same time.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sites/rules.h"
#include "sites/site.h"

namespace venkoip::board {

// Told of every change of a site's next deadline, under the registry's lock, so that the
// order of the calls is the order of the changes (no stale deadline can overtake a fresh
// one). nullopt: the site has no deadline any more (down, or forgotten). Implemented by the
// Scheduler; it must not call back into the registry.
class DeadlineSink {
 public:
  virtual ~DeadlineSink() = default;
  virtual void SetDeadline(const std::string& site, std::optional<TimeMs> at) = 0;
};

// What one report or one deadline did to one site: the record to store and the events to
// store and deliver.
struct Change {
  Site site;                  // the site's record after the change
  std::vector<Event> events;  // possibly empty (a report of an up site at the same address)
  bool new_site = false;      // the report created the site
};

class Registry {
 public:
  // `deadlines` may be null (tests of the table alone); it must outlive the registry.
  Registry(Rules rules, std::size_t max_sites, DeadlineSink* deadlines);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the table with the stored sites (at start, before any report) and gives each
  // its deadline. The rules are applied at the next Advance, not here.
  void Load(std::vector<Site> sites);

  // Applies an accepted report. nullopt, and nothing changed, when the site is new and the
  // table already holds max_sites sites (the report is refused with 429).
  std::optional<Change> Apply(const Report& report);

  // Applies the deadlines passed by `now` to one site. nullopt when the site is unknown or
  // its state does not change (a report moved its deadline in the meantime).
  std::optional<Change> Advance(const std::string& site, TimeMs now);

  // Removes a site from memory; false when it was not there.
  bool Forget(const std::string& site);

  bool Contains(const std::string& site) const;
  std::optional<Site> Find(const std::string& site) const;
  // A copy of every site, sorted by identifier bytes: the views' snapshot.
  std::vector<Site> Sites() const;
  std::size_t Size() const;
  const Rules& rules() const { return rules_; }

 private:
  void Publish(const Site& site);  // with mutex_ held

  const Rules rules_;
  const std::size_t max_sites_;
  DeadlineSink* const deadlines_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Site> sites_;
};

}  // namespace venkoip::board
