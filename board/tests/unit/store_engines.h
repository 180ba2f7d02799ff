#pragma once
// The store engines the contract table runs against, each behind a harness that makes a
// fresh database, opens stores on it, and looks at it a second way, through the engine's
// own client rather than the store.

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sites/rules.h"
#include "store/store.h"

namespace venkoip::board::test {

class EngineHarness {
 public:
  virtual ~EngineHarness() = default;
  // A store on this harness's database; every call opens the same database anew, as a
  // board of its own.
  std::unique_ptr<Store> Open() { return Open(StoreOptions{}); }
  virtual std::unique_ptr<Store> Open(const StoreOptions& options) = 0;
  // Whether several boards may have the database open at once (PostgreSQL), rather than
  // one (SQLite, whose file lock refuses a second).
  virtual bool SharedByBoards() const = 0;
  // The schema version the database is at.
  virtual std::string Version() = 0;
  // Takes a database of the current version back to the version before leases and
  // per-board heartbeats (and so before the DNS queue), with one heartbeat `heartbeat`, its
  // sites and outbox rows kept.
  virtual void MakePreviousVersion(TimeMs heartbeat) = 0;
  // The first column of the first row of a query, as text ("" when there is none).
  virtual std::string Text(const std::string& sql) = 0;
  virtual void Exec(const std::string& sql) = 0;
  // Makes the database refuse every row inserted into `table` for which `condition` (SQL
  // over NEW.column, the same in both engines) holds.
  virtual void RefuseInsert(const std::string& table, const std::string& condition) = 0;
  // Makes the database look migrated by a board newer than this one.
  virtual void MarkNewer() = 0;
};

struct Engine {
  std::string name;  // a test name suffix
  std::function<std::unique_ptr<EngineHarness>()> make;
};

// What GoogleTest prints for a failed case's parameter.
inline void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

// SQLite always; PostgreSQL when VENKOIP_TEST_PG_URI names a cluster (scripts/pg-test-cluster
// starts one).
std::vector<Engine> Engines();

// The PostgreSQL cluster's URI, or "" when there is none.
std::string PostgresTestUri();

// A fresh database on the test cluster, dropped at destruction.
class PostgresDatabase {
 public:
  PostgresDatabase();
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;
  ~PostgresDatabase();
  // The URI of this database, with `more` (a URI query's "key=value&...") appended.
  std::string Uri(const std::string& more = "") const;
  // Runs SQL on a connection of the test's own (kept open, so a transaction may span
  // calls); gives the first column of the first row as text.
  std::string Query(const std::string& sql);

 private:
  std::string name_;
  struct Connections;
  std::unique_ptr<Connections> connections_;
};

// The sites as the writer keeps them: changed by the rules into a batch, and taken as the
// new memory only once the batch is committed.
class Sites {
 public:
  // Reports of one site, in one batch.
  Batch Reports(const std::string& site, const std::vector<std::pair<TimeMs, std::string>>& sent,
                std::uint32_t interval_min = 1);
  // The deadlines of one site passed by `now`.
  Batch Advance(const std::string& site, TimeMs now);
  // Commits and, once committed, takes the batch's sites as memory.
  void Commit(Store& store, Batch& batch);
  // Takes the store's sites as memory (another board's view after a reload).
  void Load(Store& store);

 private:
  Rules rules_;
  std::map<std::string, Site> sites_;
};

}  // namespace venkoip::board::test
