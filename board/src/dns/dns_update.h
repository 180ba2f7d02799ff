// One signed DNS UPDATE (RFC 2136, TSIG per RFC 8945) for many names of one zone, over TCP
// (RFC 7766) to the zone's primary.
//
// Each name's update carries its whole desired record set: its A, AAAA and TXT sets are
// deleted and the desired records added in the same message, which the server applies all
// or nothing. So an update sent twice, late or out of order leaves the name as the update
// says, never with a stale record beside it. Only A, AAAA and TXT records of names under
// the zone are ever written.
//
// Success is NOERROR in an answer whose signature checks against the key and the request's
// own: an unsigned or wrongly signed answer is a failure, whatever its code says.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dns/tsig_key.h"

namespace venkoip::board {

// A name's desired records; an empty set removes the name's records of that type.
struct DnsName {
  std::string label;              // under the zone: a host name label (see SiteLabel)
  std::vector<std::string> a;     // IPv4 addresses, as text
  std::vector<std::string> aaaa;  // IPv6 addresses, as text
  std::optional<std::string> txt; // at most 255 bytes
};

struct DnsTarget {
  std::string address;       // the primary's numeric IPv4 or IPv6 address
  std::uint16_t port = 53;
  std::string zone;          // "sites.example.net." (a trailing '.' is added when missing)
  std::uint32_t ttl = 60;
};

struct UpdateOutcome {
  enum class Kind {
    kDone,          // NOERROR, signed by the key
    kRcode,         // the server's refusal: `rcode` names it (REFUSED, NOTAUTH, BADKEY, ...)
    kBadSignature,  // an answer that is not signed, or not by the key
    kNoAnswer,      // no answer within the time limit
    kNetwork,       // no connection, or it broke
    kInvalid,       // the update could not be built (a record the board should never make)
  };
  Kind kind = Kind::kNetwork;
  std::string rcode;   // "NOERROR", "REFUSED", "BADSIG", ...; empty without an answer
  std::string detail;  // in words, for the log and the page
  bool done() const { return kind == Kind::kDone; }
};

// Sends one update for `names` (at least one) and reads its answer, all within `limit`
// (connect, write and answer together).
UpdateOutcome SendUpdate(const DnsTarget& target, const TsigKey& key,
                         const std::vector<DnsName>& names, std::chrono::milliseconds limit);

}  // namespace venkoip::board
