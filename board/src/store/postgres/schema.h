#pragma once
// The versioned schema in PostgreSQL. The versions applied are rows of board_migrations;
// every board that opens the database brings it forward under one advisory lock, so when
// several boards start at once, one migrates and the others find the work done.

#include "store/postgres/connection.h"

namespace venkoip::board::postgres {

inline constexpr int kSchemaVersion = 8;

// Brings the database (its current schema, as search_path names it) to kSchemaVersion, in
// one transaction. Throws StoreError for a database migrated by a newer board, or one that
// holds tables but no board_migrations (not a board database).
void Migrate(Connection& db);

}  // namespace venkoip::board::postgres
