// Everything the DNS publishing needs before it starts, read from the --dns-config file: the
// configuration, the key it names, and the primary's address (a name is looked up once, now).
#pragma once

#include <stdexcept>
#include <string>

#include "dns/dns_config.h"
#include "dns/dns_update.h"
#include "dns/tsig_key.h"

namespace venkoip::board {

struct DnsSetup {
  DnsConfig config;
  TsigKey key;
  DnsTarget target;
};

// Throws std::runtime_error naming the file at fault and what is wrong with it.
DnsSetup LoadDnsSetup(const std::string& path);

}  // namespace venkoip::board
