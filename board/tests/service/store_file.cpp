/*
 * Runs SQL text against an existing SQLite file over a connection opened and closed within each
 * call. Statements are prepared and stepped one at a time, so those before a failing one keep
 * their effect unless the SQL opened a transaction. The integer form reads the first cell of the
 * same result.
 */
#include "store_file.h"

#include <sqlite3.h>

#include <stdexcept>

namespace venkoip::board::test {

std::vector<Row> Query(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path is an error, not a new empty database.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + db + ": " + error);
  }
  sqlite3_busy_timeout(handle, 10000);
  std::vector<Row> rows;
  const char* rest = sql.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, rest, -1, &statement, &rest) != SQLITE_OK) {
      std::string error = sqlite3_errmsg(handle);
      sqlite3_close(handle);
      throw std::runtime_error(sql + ": " + error);
    }
    if (statement == nullptr) continue;  // blank text after the last statement
    std::vector<Row> these;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        // The explicit length keeps zero bytes inside a blob; NULL becomes an empty string.
        row.emplace_back(text ? std::string(text, sqlite3_column_bytes(statement, c)) : "");
      }
      these.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) {
      std::string error = sqlite3_errmsg(handle);
      sqlite3_close(handle);
      throw std::runtime_error(sql + ": " + error);
    }
    // A later statement without rows, such as an UPDATE, leaves the earlier result in place.
    if (!these.empty()) rows = std::move(these);
  }
  sqlite3_close(handle);
  return rows;
}

std::int64_t QueryInt(const std::string& db, const std::string& sql) {
  std::vector<Row> rows = Query(db, sql);
  return rows.empty() ? -1 : std::stoll(rows.at(0).at(0));
}

}  // namespace venkoip::board::test
