#pragma once
// A store's connection to the server, kept across calls and made anew after it was lost,
// with the two ways the store uses it: a transaction, and a read tried again once.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "store/postgres/connection.h"

namespace venkoip::board::postgres {

// One connection, made at first use and made again at the first use after it was lost.
// A call that finds the server gone fails with StoreError; the next call connects anew
// (bounded by connect_timeout), so the board goes on once the server is back.
class Session {
 public:
  explicit Session(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  Connection& Get() {
    if (connection_ && (connection_->Broken() || connection_->InTransaction())) {
      connection_.reset();
    }
    if (!connection_) {
      connection_ = std::make_unique<Connection>(conninfo_);
      ++connections_;
    }
    return *connection_;
  }

  // How many connections this session has made: what a session holds on the server (an
  // advisory lock, say) lasts only as long as the connection that took it.
  std::uint64_t Connections() const { return connections_; }

  // After a failure: rolls back what is open, and forgets a connection that was lost.
  void Recover() noexcept {
    if (!connection_) return;
    connection_->Rollback();
    if (connection_->Broken() || connection_->InTransaction()) connection_.reset();
  }

  bool Lost() const { return connection_ && connection_->Broken(); }

  // Runs `body` in one transaction; rolls it back and rethrows on any failure.
  template <class Body>
  auto Transaction(Body&& body) {
    Connection& db = Get();
    try {
      db.Run("BEGIN");
      if constexpr (std::is_void_v<decltype(body(db))>) {
        body(db);
        Commit(db);
      } else {
        auto result = body(db);
        Commit(db);
        return result;
      }
    } catch (...) {
      Recover();
      throw;
    }
  }

  // The server answers the COMMIT of a transaction that failed with ROLLBACK, not with an
  // error: that answer is a failure too, whatever let the failure through unnoticed.
  static void Commit(Connection& db) {
    if (db.Exec("COMMIT").Command() != "COMMIT") {
      throw StoreError("the transaction failed and was rolled back");
    }
  }

  // Runs a read, once more on a fresh connection when the first one turns out lost (a read
  // changes nothing, so trying again is safe).
  template <class Body>
  auto Read(Body&& body) {
    try {
      return body(Get());
    } catch (const StoreError&) {
      const bool lost = Lost();
      Recover();
      if (!lost) throw;
    }
    return body(Get());
  }

 private:
  const std::string conninfo_;
  std::unique_ptr<Connection> connection_;
  std::uint64_t connections_ = 0;
};

}  // namespace venkoip::board::postgres
