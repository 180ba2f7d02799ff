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

// The health check of a balancer in front of the board: answered 200 while the board can
// commit to its store, 503 while it cannot; never a report, never counted as refused.
inline constexpr std::string_view kHealthPath = "/healthz";

struct Verdict {
  std::optional<Reason> refused;  // empty: a well-formed report, or a health check
  bool health = false;            // GET kHealthPath: no report, no sender
  ReportQuery report{};           // the report, when not refused
  IpAddress sender{};             // whom it is from (see sender_address)
  bool closes_after = true;       // a refusal and a health check always end the connection
};

// Judges a complete head (see head_length) received from `peer`, in this order: a
// well-formed HTTP/1.x head, GET, no body, the path (kHealthPath ends the judgement there,
// as a health check), the interval, the identifier, the forwarded sender.
Verdict judge_request(std::string_view head, const IpAddress& peer,
                      const std::vector<Cidr>& trusted_proxies);

}  // namespace venkoip::board
