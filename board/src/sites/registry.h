#pragma once
// Where the writer publishes the table of sites (site_table.h) after each commit, and where
// every reader takes the latest one: taking it is an atomic copy of a pointer, so no reader
// holds up the writer or the reception, and a reader keeps a consistent table as long as it
// holds it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sites/rules.h"
#include "sites/site.h"
#include "sites/site_table.h"

namespace venkoip::board {

class Registry {
 public:
  explicit Registry(Rules rules)
      : rules_(rules), table_(std::make_shared<const SiteTable>()) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The table last published.
  std::shared_ptr<const SiteTable> Table() const { return table_.load(); }
  // Only the writer publishes, each table made from the one before.
  void Publish(SiteTable table) {
    table_.store(std::make_shared<const SiteTable>(std::move(table)));
  }

  // Shorthands on the latest table.
  bool Contains(const std::string& site) const { return Table()->Find(site) != nullptr; }
  std::optional<Site> Find(const std::string& site) const;
  std::size_t Size() const { return Table()->size(); }
  const Rules& rules() const { return rules_; }

 private:
  const Rules rules_;
  std::atomic<std::shared_ptr<const SiteTable>> table_;
};

}  // namespace venkoip::board
