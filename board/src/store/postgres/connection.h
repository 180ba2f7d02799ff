#pragma once
// A thin RAII layer over libpq: a connection, a result, and parameters that always travel in
// binary form with their types, so an identifier (any bytes, NUL included) goes as bytea and
// comes back byte for byte. Every failure is a StoreError with the server's own message.
// Not thread-safe; the store guards each connection with its own lock.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace venkoip::board::postgres {

// The parameters of one statement, $1, $2, ... in the order added.
class Params {
 public:
  Params& Bytes(std::string_view bytes);  // bytea
  Params& Text(std::string_view text);    // text (no NUL: the server refuses one)
  Params& Int(std::int64_t value);        // bigint
  Params& Ints(const std::vector<std::int64_t>& values);  // bigint[]

 private:
  friend class Connection;
  void Add(Oid type, std::string value, int format);
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<int> formats_;
};

// A statement's outcome; its rows in binary form.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result, &PQclear) {}
  int Rows() const { return PQntuples(result_.get()); }
  std::string Bytes(int row, int column) const;  // bytea or text, exactly as stored
  // A smallint, integer or bigint (NULL reads as 0).
  std::int64_t Int(int row, int column) const;
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t Changed() const;

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class Connection {
 public:
  // Connects through libpq's connection string or URI, with bounds of our own in front of
  // it (see connection.cpp); the text's own settings win. Throws StoreError when the
  // server cannot be reached in time.
  explicit Connection(const std::string& conninfo);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement with parameters; throws StoreError on failure.
  Result Exec(std::string_view sql, const Params& params = Params());
  // One or more statements without parameters or rows (a migration, BEGIN, COMMIT).
  void Run(const char* sql);

  // The connection was lost (the server went away, the network broke): it is of no more use.
  bool Broken() const { return PQstatus(conn_) != CONNECTION_OK; }
  // A transaction is open (or failed and not yet rolled back).
  bool InTransaction() const;
  // Ends an open transaction without its changes; never throws. A connection that cannot
  // roll back is Broken() afterwards, or still InTransaction(): either way, not to be used.
  void Rollback() noexcept;

 private:
  [[noreturn]] void Fail(PGresult* result, std::string_view what);
  PGconn* conn_ = nullptr;
};

}  // namespace venkoip::board::postgres
