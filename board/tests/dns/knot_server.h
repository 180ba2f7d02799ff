// A real authoritative server for the tests: Debian's knotd, started as the test's own
// process on a free loopback port with one zone and one TSIG key that may update A, AAAA and
// TXT records there, and stopped (by its pid) at destruction. kdig reads the zone back.
// Self-contained (its own temporary folder), so that both the DNS tests and the board's
// service tests can use it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace venkoip::board::test {

class KnotServer {
 public:
  // `key_text` in Knot's form (keymgr -t). With `only_names` set, the key may update just
  // those names (labels under the zone): an update that touches another is refused whole.
  // Check ok() before using it.
  KnotServer(const std::string& zone, const std::string& key_text,
             const std::vector<std::string>& only_names = {});
  KnotServer(const KnotServer&) = delete;
  KnotServer& operator=(const KnotServer&) = delete;
  ~KnotServer();

  // Whether knotd is installed at all (the tests are skipped without it).
  static bool Installed();
  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // Ends knotd (SIGTERM, waited for), and starts it again on the same port with the zone as
  // it was; Start() is false when it does not serve the zone within the deadline.
  void Stop();
  bool Start();
  // knotd's own output so far, for a failure's message.
  std::string Log() const;
  // The records of `name` of `type` as kdig +short prints them, sorted ("" when none).
  std::string Lookup(const std::string& name, const std::string& type) const;
  // The zone's SOA serial (0 when it is not answered).
  long Serial() const;

 private:
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string zone_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace venkoip::board::test
