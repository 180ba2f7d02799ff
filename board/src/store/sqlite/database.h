#pragma once
// A thin RAII layer over the SQLite C API: a connection and its prepared statements, with
// every failure turned into StoreError carrying SQLite's message. Not thread-safe; the store
// guards each connection with its own lock.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace venkoip::board::sqlite {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds are 1-based, as in SQLite. Bytes go as a BLOB (an identifier may hold any byte,
  // and a BLOB compares bytewise); text as TEXT of exactly its length.
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindText(int index, std::string_view text);
  Statement& BindInt(int index, std::int64_t value);
  // Text, or NULL for nothing.
  Statement& BindOptionalText(int index, const std::optional<std::string>& text);

  // True while a row is available; false once done. Throws on failure.
  bool Step();
  // Runs to completion (for statements that return no rows) and resets.
  void Run();
  // Clears bindings and rewinds, ready for the next use.
  void Reset();

  std::int64_t Int(int column) const;
  std::string Bytes(int column) const;  // BLOB or TEXT, exactly as stored
  bool IsNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a kept statement when the scope ends, also when a row read throws, so the next use
// starts from a clean cursor.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() { statement_.Reset(); }

 private:
  Statement& statement_;
};

class Database {
 public:
  Database(const std::string& path, int flags);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that return nothing.
  void Exec(const char* sql);
  std::int64_t QueryInt(const char* sql);
  std::string QueryText(const char* sql);
  int Changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Throws StoreError with the connection's last message, prefixed by `what`.
[[noreturn]] void Fail(sqlite3* db, std::string_view what);

}  // namespace venkoip::board::sqlite
