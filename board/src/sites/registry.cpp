/*
 * Copies a site out of the latest table, which is held until the copy is made; nullopt when
 * absent.
 */
#include "sites/registry.h"

namespace venkoip::board {

std::optional<Site> Registry::Find(const std::string& site) const {
  const std::shared_ptr<const SiteTable> table = Table();
  const SiteTable::Entry* entry = table->Find(site);
  if (entry == nullptr) return std::nullopt;
  return *entry->site;
}

}  // namespace venkoip::board
