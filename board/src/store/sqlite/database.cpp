/*
 * Wraps SQLite calls so that a failing prepare, bind, step, open or exec surfaces as a StoreError.
 * A Statement is compiled once, then goes through bind, Step (or Run) and Reset as often as
 * needed. It borrows the connection handle, so the Database it came from must outlive it.
 */
#include "store/sqlite/database.h"

namespace venkoip::board::sqlite {

void Fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  throw StoreError(message);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // Only the first statement in `sql` is compiled, as the tail pointer is null. On failure SQLite
  // leaves statement_ null, so throwing here leaks nothing although the destructor will not run.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement_, nullptr) != SQLITE_OK) {
    Fail(db, "prepare");
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob still needs a non-null pointer, or SQLite binds NULL.
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go once the bind
  // returns.
  if (sqlite3_bind_blob(statement_, index, data, static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db_, "bind");
  }
  return *this;
}

Statement& Statement::BindText(int index, std::string_view text) {
  if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db_, "bind");
  }
  return *this;
}

Statement& Statement::BindInt(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

Statement& Statement::BindOptionalText(int index, const std::optional<std::string>& text) {
  // An empty string that is present is stored as empty text, distinct from NULL.
  if (text) return BindText(index, *text);
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

bool Statement::Step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Keep the message before the reset that makes the statement reusable.
  const std::string message = std::string("step: ") + sqlite3_errmsg(db_);
  sqlite3_reset(statement_);
  throw StoreError(message);
}

void Statement::Run() {
  while (Step()) {
  }
  Reset();
}

void Statement::Reset() {
  sqlite3_reset(statement_);
  // sqlite3_reset keeps the bindings; without this call a parameter left unbound next time would
  // reuse the old value instead of NULL.
  sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::Bytes(int column) const {
  // Ask for the blob before its size, as SQLite's documentation prescribes.
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  // NULL and a zero-length value both come back as an empty string; IsNull tells them apart.
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Database::Database(const std::string& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string message = std::string("open ") + path + ": " +
                                (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    // SQLite usually hands out a handle even when opening fails, and the destructor does not run
    // after a throwing constructor, so it is closed here, after its message was copied.
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

// sqlite3_close refuses while statements are unfinalized, so they must be destroyed first;
// SqliteStore declares its statements after its databases for that order.
Database::~Database() { sqlite3_close(db_); }

void Database::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
    // The message is SQLite's allocation, freed only after the copy above; freeing null does
    // nothing.
    sqlite3_free(error);
    throw StoreError(message);
  }
}

std::int64_t Database::QueryInt(const char* sql) {
  Statement statement(db_, sql);
  if (!statement.Step()) throw StoreError(std::string("no result: ") + sql);
  return statement.Int(0);
}

std::string Database::QueryText(const char* sql) {
  Statement statement(db_, sql);
  if (!statement.Step()) throw StoreError(std::string("no result: ") + sql);
  return statement.Bytes(0);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so read it before
// another one runs: an UPDATE whose WHERE matches no row gives 0.
int Database::Changes() const { return sqlite3_changes(db_); }

}  // namespace venkoip::board::sqlite
