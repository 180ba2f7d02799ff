#pragma once
// The PostgreSQL store: one database that several boards may share, reached through libpq.

#include <memory>
#include <string>

#include "store/store.h"

namespace venkoip::board {

// Connects to the database that `conninfo` names (a postgresql:// or postgres:// URI, which
// may list several hosts with target_session_attrs=read-write, or libpq's key=value text)
// and migrates it. Throws StoreError when no server answers in time, when the database is
// not a board database, or when it was migrated by a newer board.
std::unique_ptr<Store> OpenPostgresStore(const std::string& conninfo,
                                         const StoreOptions& options = {});

// The schema version this build writes.
int PostgresSchemaVersion();

}  // namespace venkoip::board
