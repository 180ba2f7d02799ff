#pragma once
// The one place that picks a store engine from the text given with --db.

#include <memory>
#include <string>

#include "store/store.h"

namespace venkoip::board {

// True for a PostgreSQL connection URI (postgresql:// or postgres://); anything else is the
// path of a SQLite file.
bool IsPostgresText(const std::string& text);

// Opens the store the text names: the PostgreSQL engine for a connection URI, the SQLite
// engine for a path. Throws StoreError as the engine does.
std::unique_ptr<Store> OpenStore(const std::string& text, const StoreOptions& options = {});

// The text as it may be shown in messages and logs: a URI's password replaced by "***".
std::string StoreDisplayText(const std::string& text);

}  // namespace venkoip::board
