#include "store/open_store.h"

#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"

namespace venkoip::board {

bool IsPostgresText(const std::string& text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::unique_ptr<Store> OpenStore(const std::string& text, const StoreOptions& options) {
  return IsPostgresText(text) ? OpenPostgresStore(text, options) : OpenSqliteStore(text, options);
}

std::string StoreDisplayText(const std::string& text) {
  if (!IsPostgresText(text)) return text;
  std::string shown = text;
  // postgresql://user:password@host...: the user info ends at the last '@' before the path.
  const std::size_t start = shown.find("://") + 3;
  const std::size_t end = std::min(shown.find_first_of("/?", start), shown.size());
  const std::size_t at = shown.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = shown.find(':', start);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // ...?password=...&...
  for (std::size_t key = shown.find("password=", 0); key != std::string::npos;
       key = shown.find("password=", key + 1)) {
    if (key == 0 || (shown[key - 1] != '?' && shown[key - 1] != '&')) continue;
    const std::size_t value = key + 9;
    const std::size_t stop = std::min(shown.find('&', value), shown.size());
    shown.replace(value, stop - value, "***");
  }
  return shown;
}

}  // namespace venkoip::board
