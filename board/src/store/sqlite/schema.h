#pragma once
// The versioned schema. The version lives in the file's user_version; each migration takes
// the file from one version to the next in its own transaction, so a file is always at one
// whole version, and a board opening an older file brings it forward step by step.

#include "store/sqlite/database.h"

namespace venkoip::board::sqlite {

inline constexpr int kSchemaVersion = 7;

// Brings the file to kSchemaVersion. Throws StoreError for a file written by a newer board,
// or for a file that holds tables but no version (not a board database).
void Migrate(Database& db);

}  // namespace venkoip::board::sqlite
