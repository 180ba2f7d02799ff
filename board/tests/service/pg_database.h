// A database of its own on the tests' PostgreSQL cluster (scripts/pg-test-cluster gives the
// cluster's URI in VENKOIP_TEST_PG_URI), read beside the boards with libpq as an operator's
// psql would, and the cluster's server stopped and started again as its owner does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace venkoip::board::test {

// The cluster's URI, or nothing when the tests run without a cluster.
std::optional<std::string> TestClusterUri();

class Database {
 public:
  // Creates a fresh database named `prefix` and the process id on the cluster `base`
  // (dropping a leftover of the same name first); throws std::runtime_error when it cannot.
  Database(std::string base, const std::string& prefix);
  ~Database();  // drops it, ending any session still on it
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The database's URI, for --db.
  std::string uri() const;

  // The rows `sql` gives, each column as text (NULL as ""); throws std::runtime_error with
  // the server's message when the query fails or the server cannot be reached.
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;
  // The first column of the first row as a number; -1 when there is no row.
  std::int64_t QueryInt(const std::string& sql) const;

 private:
  std::string base_;
  std::string name_;
};

// Whether the cluster can be stopped and started: scripts/pg-test-cluster names its data
// folder and its pg_ctl (VENKOIP_TEST_PG_DATA, VENKOIP_TEST_PG_CTL).
bool TestClusterControlled();

// The cluster's server, stopped and started with its own pg_ctl, run as the user that owns
// the cluster's data folder (the server refuses root) from inside the cluster's folder, as
// scripts/pg-test-cluster runs it. Each waits for the server (bounded) and says whether
// pg_ctl succeeded; each throws std::runtime_error without TestClusterControlled().
bool StopTestCluster();
bool StartTestCluster();

// Lets every user search the cluster's folder, which holds the server's socket, as a
// system's socket folder (/var/run/postgresql) does. The folder is made private to the
// cluster's user; a board run as root reaches the socket in it only while it still holds its
// capabilities, which it gives up once its ports are bound, so it could not connect anew
// after a restart of the server. Whether it succeeded.
bool OpenSocketFolder();

}  // namespace venkoip::board::test
