// The whole judgement of one report request from its head's bytes: bytes in, decision out.
// No socket, no clock, no state, so it is table-tested and fuzzed as it stands.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "reception/address.h"
#include "reception/query.h"
#include "reception/reason.h"

namespace venkoip::board {

struct Verdict {
  std::optional<Reason> refused;  // empty: a well-formed report
  ReportQuery report{};           // the report, when not refused
  IpAddress sender{};             // whom it is from (see sender_address)
  bool closes_after = true;       // a refusal always ends the connection
};

// Judges a complete head (see head_length) received from `peer`, in this order: a
// well-formed HTTP/1.x head, GET, no body, the path, the interval, the identifier, the
// forwarded sender.
Verdict judge_request(std::string_view head, const IpAddress& peer,
                      const std::vector<Cidr>& trusted_proxies);

}  // namespace venkoip::board
