// What a site's DNS name must hold, as a pure function of the site as stored: the address
// records of its current address (A or AAAA), none while it is down when the configuration
// says to remove them, and with `txt` a TXT record of its state and last report. And the
// canonical text of a record set, which the store keeps as what was last published, so that
// a name that already holds what it must is never sent again.
#pragma once

#include <string>

#include "dns/dns_config.h"
#include "dns/dns_update.h"
#include "sites/site.h"

namespace venkoip::board {

// The records of `label` (the site's SiteLabel) for `site`.
DnsName DesiredRecords(const Site& site, const std::string& label, const DnsConfig& config);

// One line per record, in a fixed order ("A 192.0.2.1", "AAAA 2001:db8::1", "TXT state=up
// last=..."), the TTL first ("ttl 60"); the same records always give the same text. A name
// with no record gives "ttl N" alone, never the empty text, so that "nothing published yet"
// (no text at all) and "published as empty" stay apart.
std::string RecordsText(const DnsName& name, std::uint32_t ttl);

}  // namespace venkoip::board
