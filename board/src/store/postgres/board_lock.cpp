#include "store/postgres/board_lock.h"

namespace venkoip::board::postgres {

bool BoardLock::Take() {
  db_.reset();
  auto db = std::make_unique<Connection>(conninfo_);
  const Result taken = db->Exec("SELECT pg_try_advisory_lock($1)::integer", Params().Int(kKey));
  if (taken.Int(0, 0) != 1) return false;
  db_ = std::move(db);
  return true;
}

std::unique_ptr<BoardLock> BoardLock::Acquire(
    const std::string& conninfo, std::chrono::milliseconds retry,
    const std::function<bool(std::chrono::milliseconds)>& pause,
    const std::function<void(const std::string&)>& waiting) {
  std::unique_ptr<BoardLock> lock(new BoardLock(conninfo));
  std::string told;
  for (;;) {
    std::string why;
    try {
      if (lock->Take()) return lock;
      why = "another board serves this database; waiting to take over from it";
    } catch (const StoreError& error) {
      why = std::string("the database cannot be reached (") + error.what() + "); trying again";
    }
    if (why != told) waiting(why);
    told = why;
    if (pause(retry)) return nullptr;
  }
}

bool BoardLock::Check() noexcept {
  try {
    if (db_ && !db_->Broken()) {
      db_->Exec("SELECT 1");
      return true;
    }
  } catch (const StoreError&) {
  }
  // The connection, and the lock with it, is gone: take it again if nobody else did.
  try {
    return Take();
  } catch (const StoreError&) {
    // The server is out of reach: so is this board's store, which answers 503 until it is
    // back; whether another board took the lock meanwhile shows at the next check.
    db_.reset();
    return true;
  }
}

}  // namespace venkoip::board::postgres
