// A real authoritative server for the tests: Debian's knotd, started as the test's own
// process on a free loopback port with one zone and one TSIG key that may update A, AAAA and
// TXT records there, and stopped (by its pid) at destruction. kdig reads the zone back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

namespace venkoip::board::test {

class KnotServer {
 public:
  // `key_file` in Knot's form (keymgr -t). Check ok() before using it.
  KnotServer(const std::string& zone, const std::string& key_text);
  KnotServer(const KnotServer&) = delete;
  KnotServer& operator=(const KnotServer&) = delete;
  ~KnotServer();

  // Whether knotd is installed at all (the tests are skipped without it).
  static bool Installed();
  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // knotd's own output so far, for a failure's message.
  std::string Log() const;
  // The records of `name` of `type` as kdig +short prints them, sorted ("" when none).
  std::string Lookup(const std::string& name, const std::string& type) const;
  // The zone's SOA serial.
  long Serial() const;

 private:
  TempDir dir_;
  std::string zone_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace venkoip::board::test
