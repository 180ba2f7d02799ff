// The DNS publishing's configuration file (--dns-config), YAML with exactly these keys:
//
//   server: 192.0.2.53:53      # the zone's primary: IPv4, [IPv6] or a name; port 53 unless given
//   zone: sites.example.net.   # names are <label>.<zone>
//   key_file: dns.key          # the TSIG key (see tsig_key.h); relative to this file's folder
//   ttl: 60                    # seconds (default 60)
//   txt: false                 # also a TXT record "state=... last=..." (default false)
//   when_down: keep            # keep | remove a down site's address records (default keep)
//   batch: 200                 # names per update message (default 200)
//
// An unknown key is refused with its name, so that a misspelt one never silently leaves a
// default in place, and the same file means the same thing to every version that takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace venkoip::board {

class DnsConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DnsConfig {
  std::string server;  // the host: a numeric address (IPv6 without brackets) or a name
  std::uint16_t port = 53;
  std::string zone;      // lower case, ending in '.'
  std::string key_file;  // as a path the board can open
  std::uint32_t ttl = 60;
  bool txt = false;
  bool remove_when_down = false;
  std::size_t batch = 200;
};

// The file's text; relative paths are resolved against `folder`. Throws DnsConfigError
// naming the key at fault.
DnsConfig ParseDnsConfig(const std::string& text, const std::string& folder);

}  // namespace venkoip::board
