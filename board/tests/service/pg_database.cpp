/*
 * Creates and drops a throwaway PostgreSQL database, reads it through libpq, and stops and
 * restarts the server that holds it. SQL goes through Connect, which opens a new session for each
 * statement, so nothing here holds a connection across a server restart. Server control takes
 * another path: TheCluster gathers the folder, data folder, pg_ctl and port from the environment,
 * and RunPgCtl runs the program in a child process. SQL failures surface as exceptions, while a
 * failed pg_ctl run gives false.
 */
#include "pg_database.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace venkoip::board::test {

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The handle is owned before its status is checked, because libpq wants PQfinish even for a
// connection that failed; the throw then frees it.
Connection Connect(const std::string& uri) {
  Connection conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + uri + ": " + PQerrorMessage(conn.get()));
  }
  return conn;
}

// For statements that return no rows: a SELECT ends in PGRES_TUPLES_OK and would throw here. Query
// is the counterpart.
void Run(const std::string& uri, const std::string& sql) {
  Connection conn = Connect(uri);
  Result result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
  }
}

// A parameter of the cluster URI's query string ("host=...&port=..."); empty when absent.
std::string UriParameter(const std::string& uri, const std::string& name) {
  const std::size_t query = uri.find('?');
  if (query == std::string::npos) return {};
  std::size_t at = query + 1;
  // Whole pairs are compared from their start, so a name inside another value does not match. With
  // "?host=/s&port=5433" and "port", the pair "host=/s" is passed over and "5433" returned, as
  // written, without percent-decoding.
  while (at < uri.size()) {
    std::size_t end = uri.find('&', at);
    if (end == std::string::npos) end = uri.size();
    const std::string pair = uri.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string("no ") + name + " (scripts/pg-test-cluster)");
  }
  return value;
}

// The cluster's folder (the socket's, named by the URI) holds the server's log and its data
// folder.
struct Cluster {
  std::string folder;
  std::string data;
  std::string pg_ctl;
  // Part of the socket's file name too, so a restart has to keep it for the URI to go on working.
  std::string port;
};

Cluster TheCluster() {
  const std::string uri = Env("VENKOIP_TEST_PG_URI");
  Cluster cluster;
  cluster.folder = UriParameter(uri, "host");
  cluster.data = Env("VENKOIP_TEST_PG_DATA");
  cluster.pg_ctl = Env("VENKOIP_TEST_PG_CTL");
  cluster.port = UriParameter(uri, "port");
  if (cluster.port.empty()) cluster.port = "5432";
  return cluster;
}

// Runs pg_ctl with `args` from the cluster's folder as the data folder's owner; whether it
// ended with status 0 within 90 s (it is killed otherwise).
bool RunPgCtl(const Cluster& cluster, std::vector<std::string> args) {
  struct stat owner {};
  if (::stat(cluster.data.c_str(), &owner) != 0) return false;
  args.insert(args.begin(), cluster.pg_ctl);
  // The pointers lead into the strings of `args`, so that vector must not change from here on.
  // Building them before the fork leaves the child with system calls only.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only input and output are silenced; pg_ctl's error messages still reach the test's stderr.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (::chdir(cluster.folder.c_str()) != 0) ::_exit(126);
    // Groups go first and the user last: after setuid the process may no longer change its groups.
    if (::geteuid() == 0 && owner.st_uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(owner.st_gid) != 0 ||
         ::setuid(owner.st_uid) != 0)) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  // A pidfd becomes readable when the process ends, which gives a wait with a time limit that
  // waitpid lacks. The 90 s exceed the 60 s the callers give pg_ctl, so its own limit normally
  // comes first.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time = pidfd >= 0 && ::poll(&ended, 1, 90'000) == 1;
  if (pidfd >= 0) ::close(pidfd);
  // Also taken when no pidfd could be opened. The waitpid below then reaps the child in either
  // case, leaving no zombie.
  if (!in_time) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> TestClusterUri() {
  const char* uri = std::getenv("VENKOIP_TEST_PG_URI");
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

// The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, but into the URI
// as it stands, so `prefix` must be a plain lower-case identifier. The process id keeps parallel
// runs apart; within one process each live Database needs its own prefix, or the second drops the
// first.
Database::Database(std::string base, const std::string& prefix) : base_(std::move(base)) {
  name_ = prefix + "_" + std::to_string(::getpid());
  Run(base_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  // template0 accepts no connections, so no other session on the template can make the copy fail.
  Run(base_, "CREATE DATABASE " + name_ + " TEMPLATE template0");
}

Database::~Database() {
  try {
    // Goes through base_, not uri(), since a session cannot drop the database it is connected to.
    Run(base_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster and all of it are thrown away at the end anyway.
  }
}

std::string Database::uri() const {
  return base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name_;
}

std::vector<std::vector<std::string>> Database::Query(const std::string& sql) const {
  Connection conn = Connect(uri());
  Result result(PQexec(conn.get(), sql.c_str()), &PQclear);
  // A statement that yields no result set, such as a plain UPDATE, throws here even though it
  // succeeded.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      row.emplace_back(PQgetvalue(result.get(), r, c), PQgetlength(result.get(), r, c));
    }
  }
  return rows;
}

// A NULL or empty first value also gives -1; text that does not start with a number makes
// std::stoll throw.
std::int64_t Database::QueryInt(const std::string& sql) const {
  const auto rows = Query(sql);
  if (rows.empty() || rows[0].empty() || rows[0][0].empty()) return -1;
  return std::stoll(rows[0][0]);
}

bool TestClusterControlled() {
  return TestClusterUri() && std::getenv("VENKOIP_TEST_PG_DATA") != nullptr &&
         std::getenv("VENKOIP_TEST_PG_CTL") != nullptr;
}

bool OpenSocketFolder() {
  // 0711 lets others reach the socket by its name but not list the folder.
  return ::chmod(TheCluster().folder.c_str(), 0711) == 0;
}

bool StopTestCluster() {
  const Cluster cluster = TheCluster();
  // Fast mode ends open sessions instead of waiting for clients to leave.
  return RunPgCtl(cluster, {"-D", cluster.data, "-m", "fast", "-w", "-t", "60", "stop"});
}

bool StartTestCluster() {
  const Cluster cluster = TheCluster();
  // The socket settings as the cluster was made with: on the command line, not in its
  // postgresql.conf.
  return RunPgCtl(cluster, {"-D", cluster.data, "-l", cluster.folder + "/server.log", "-w", "-t",
                            "60", "-o",
                            "-c listen_addresses='' -c unix_socket_directories='" +
                                cluster.folder + "' -c port=" + cluster.port,
                            "start"});
}

}  // namespace venkoip::board::test
