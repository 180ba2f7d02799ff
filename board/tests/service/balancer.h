// Debian's haproxy as the tests' balancer in front of real boards: started in the foreground
// (-db) as the test's child with a configuration of the test's own, so that its pid is the
// one to stop, and watched through its administration socket.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace venkoip::board::test {

// `text` with every `from` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to);

class Balancer {
 public:
  // Starts haproxy with `sections` (frontends and backends) after a global section and
  // defaults of its own: the administration socket in `dir`; when run by root (the tests'
  // namespace), nobody as the user once its sockets are open, so ports below 1024 are fine;
  // HTTP, with every server checked with GET /healthz every 100 ms (a board's health path),
  // down after two failed checks and up after one good one. Its output goes to
  // `dir`/haproxy.log.
  Balancer(const std::string& dir, const std::string& sections);
  ~Balancer();  // Stop()
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  pid_t pid() const { return pid_; }
  std::string Log() const;

  // One command on the administration socket; its whole answer ("" if it cannot connect).
  std::string Admin(const std::string& command) const;
  // The check status ("UP", "DOWN", ...) of every server, keyed "backend/server", from
  // "show stat".
  std::map<std::string, std::string> ServerStatus() const;

  // SIGTERM, then the exit awaited with a bound (SIGKILL after it); the wait status, or -1
  // if it had to be killed. Idempotent.
  int Stop();

 private:
  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
};

}  // namespace venkoip::board::test
