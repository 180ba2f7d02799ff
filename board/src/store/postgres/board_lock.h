#pragma once
// One board at a time serves a PostgreSQL database, for now. Each board judges its sites
// from its own memory of them, which sees only its own commits; two boards serving one
// database at once would each judge sites by reports the other took, and call them late. So
// the serving board holds a session-level advisory lock on a connection of its own, and a
// second board started on the same database waits for that lock before it loads the sites
// and binds its ports: a standby. When the serving board ends or dies, its session ends and
// the lock with it; the standby takes it within its retry period, loads the sites as they
// were committed and serves (the time between is a "board" gap, like a restart's).
//
// The lock lives as long as its connection. Check() notices a lost connection (the server
// restarted, the network broke) and takes the lock again on a new one; should another board
// have taken it meanwhile, Check() says so and this board stops. Between the loss and that
// check both boards may commit for a few seconds; each commit is conditional on the state it
// judged from, so no transition is written twice.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/postgres/connection.h"

namespace venkoip::board::postgres {

class BoardLock {
 public:
  // Takes the lock, trying again every `retry` while another board holds it or the server
  // cannot be reached; `waiting` is told why, once for each new reason. Between two tries
  // `pause(retry)` waits and says whether to give up (a stop signal): nullptr then.
  static std::unique_ptr<BoardLock> Acquire(
      const std::string& conninfo, std::chrono::milliseconds retry,
      const std::function<bool(std::chrono::milliseconds)>& pause,
      const std::function<void(const std::string&)>& waiting);

  // Whether this board still holds the lock (see above). Never throws.
  bool Check() noexcept;

  // The lock's key: a constant of the board's own (pg_try_advisory_lock's bigint).
  static constexpr std::int64_t kKey = 7310255126457409537;

 private:
  explicit BoardLock(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  // A new connection and the lock on it: true when taken, false when another board holds
  // it; throws StoreError when the server cannot be reached.
  bool Take();

  std::string conninfo_;
  std::unique_ptr<Connection> db_;
};

}  // namespace venkoip::board::postgres
