// The board's SQLite database file read and changed beside the board, as an operator's
// sqlite3 shell would: to seed sites before a start, to place one just before its deadline,
// and to see what was committed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace venkoip::board::test {

using Row = std::vector<std::string>;

// Runs `sql` on the database file, every statement in turn; the rows of the last one that
// gives rows, each column as text (a site's identifier, a blob, comes back as its bytes).
// Throws std::runtime_error with SQLite's message when a statement fails.
std::vector<Row> Query(const std::string& db, const std::string& sql);

// The first column of the first row Query gives, as a number; -1 when there is no row.
std::int64_t QueryInt(const std::string& db, const std::string& sql);

}  // namespace venkoip::board::test
