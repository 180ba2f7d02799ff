#pragma once
// A thin RAII layer over libpq: a connection, a result, and parameters that always travel in
// binary form with their types, so an identifier (any bytes, NUL included) goes as bytea and
// comes back byte for byte. Every failure is a StoreError with the server's own message.
// Not thread-safe; the store guards each connection with its own lock.

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace venkoip::board::postgres {

// The parameters of one statement, $1, $2, ... in the order added.
class Params {
 public:
  Params& Bytes(std::string_view bytes);  // bytea
  Params& Text(std::string_view text);    // text (no NUL: the server refuses one)
  Params& OptionalText(const std::optional<std::string>& text);  // text, or NULL for nothing
  Params& Int(std::int64_t value);        // bigint
  Params& Ints(const std::vector<std::int64_t>& values);  // bigint[]
  Params& ByteArrays(const std::vector<std::string>& values);  // bytea[]

 private:
  friend class Connection;
  friend class Pipeline;
  void Add(Oid type, std::string value, int format, bool null = false);
  // The values as libpq takes them: a null pointer for NULL.
  std::vector<const char*> Values() const;
  std::vector<int> Lengths() const;
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<int> formats_;
  std::vector<bool> nulls_;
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
  // The command's tag: "COMMIT", or "ROLLBACK" for a COMMIT of a failed transaction.
  std::string Command() const { return PQcmdStatus(result_.get()); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class Pipeline;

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

  // The connection was lost (the server went away, the network broke), or a pipeline could
  // not be ended: it is of no more use.
  bool Broken() const { return unusable_ || PQstatus(conn_) != CONNECTION_OK; }
  // A transaction is open (or failed and not yet rolled back).
  bool InTransaction() const;
  // Ends an open transaction without its changes; never throws. A connection that cannot
  // roll back is Broken() afterwards, or still InTransaction(): either way, not to be used.
  void Rollback() noexcept;

 private:
  friend class Pipeline;
  [[noreturn]] void Fail(PGresult* result, std::string_view what);
  PGconn* conn_ = nullptr;
  bool unusable_ = false;
  // The statements a pipeline prepared on this connection, by their text: each is parsed
  // and planned by the server once, not at every commit. Names are never reused.
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t statements_ = 0;
};

// Statements sent one after the other without waiting for each one's answer (libpq's
// pipeline mode), so a batch of many small statements costs a few round trips instead of
// one each. Each statement is prepared on the connection the first time it is sent (its
// text is the board's own, so there are few of them). The server runs them in the order sent; Sync reads their answers up to that
// point and runs each statement's check on its result. Inside an explicit transaction a
// sync commits nothing: the caller's COMMIT, after the last Sync, does.
class Pipeline {
 public:
  using Check = std::function<void(const Result&)>;
  explicit Pipeline(Connection& db);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Reads whatever is still unread and leaves pipeline mode; a connection where that fails
  // is Broken() from then on.
  ~Pipeline();

  // Queues one statement; syncs by itself every kDepth statements, so that neither side's
  // socket buffer fills with answers that nobody reads. Throws StoreError like Sync.
  void Send(std::string_view sql, const Params& params, Check check = nullptr);
  // Reads every answer sent so far, in order, running the checks. Throws StoreError with
  // the first failure, the server's or a check's; the server skipped the statements after
  // a failure of its own.
  void Sync();

  static constexpr std::size_t kDepth = 256;

 private:
  Connection& db_;
  std::vector<Check> checks_;  // one per statement sent and not yet read
};

}  // namespace venkoip::board::postgres
