#pragma once
// The SQLite store: one file, WAL, a versioned schema migrated forward at open.

#include <memory>
#include <string>

#include "store/store.h"

namespace venkoip::board {

// Opens (creating if needed) and migrates the database at `path`. Throws StoreError when
// the file cannot be opened, is not a board database, or was written by a newer board.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path,
                                       const StoreOptions& options = {});

// The schema version this build writes.
int SqliteSchemaVersion();

}  // namespace venkoip::board
