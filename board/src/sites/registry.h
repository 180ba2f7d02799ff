#pragma once
// The table of every site in memory: a cache of what the store holds, changed only by the
// writer and only after the commit that stored the change. Thread-safe: every member takes
// the table's lock, so the views and the reception may read while the writer puts.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sites/rules.h"
#include "sites/site.h"

namespace venkoip::board {

class Registry {
 public:
  explicit Registry(Rules rules) : rules_(rules) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the table with these sites (at start, before any report).
  void Load(std::vector<Site> sites);
  // Puts committed records, replacing those with the same identifiers.
  void Put(const std::vector<Site>& sites);
  // Removes a site; false when it was not there.
  bool Forget(const std::string& site);

  bool Contains(const std::string& site) const;
  std::optional<Site> Find(const std::string& site) const;
  // A copy of every site, sorted by identifier bytes: the views' snapshot.
  std::vector<Site> Sites() const;
  std::size_t Size() const;
  const Rules& rules() const { return rules_; }

 private:
  const Rules rules_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Site> sites_;
};

}  // namespace venkoip::board
