// The board listener's door: which Host names it answers, and who is asking.
//
// Host: names must be configured (--board-host) or be a loopback name (localhost); an
// address written as such (127.0.0.1, [::1], 192.0.2.1) is always answered. This is what
// stops DNS rebinding: a page from another site that gets its name pointed at the board
// still sends its own name as the Host, and a browser only sends an address as the Host to
// a page it loaded from that very address.
//
// Credentials, once a web configuration is given: HTTP Basic for the users of the web
// configuration (all admin: the file's format has no place for a role, and whoever is
// trusted with a password there is an operator) and `Authorization: Bearer TOKEN` for the
// tokens made by `venkoip-board token add` (the role given then). Without a web
// configuration nobody is asked (the board is then on loopback only) and a caller who
// presents nothing is admin; a credential that is presented is checked all the same.
// Password checks are bounded (password_budget.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "access/password_budget.h"
#include "access/role.h"
#include "access/web_config.h"

namespace venkoip::board {

struct Caller {
  std::string name;  // the user or the token's name; empty without a web configuration
  Role role;
};

// The gate's answer to a request: its caller, or why there is none.
struct GateVerdict {
  std::optional<Caller> caller;
  // Without a caller: 401 (no credential, or a wrong one), 429 (this address failed too
  // often lately) or 503 (every password check is busy).
  int status = 401;
  int retry_after = 0;     // seconds, with 429 and 503
  bool presented = false;  // the request carried an Authorization header
};

// Whether a request with this Host header is answered, given the configured names
// (case-insensitive, any port).
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);

class Gate {
 public:
  // The token with this SHA-256 (hex), as a caller; nothing when unknown.
  using TokenLookup = std::function<std::optional<Caller>(const std::string& hash)>;

  Gate(std::optional<WebConfig> config, std::vector<std::string> hosts, TokenLookup tokens);

  bool HostAllowed(std::string_view host) const;
  // The caller that an Authorization header (empty when absent) from `peer` names, with the
  // password checks it may cost bounded per address and in number.
  GateVerdict Check(std::string_view authorization, const IpAddress& peer);
  // The same for a request that passed Check already (a verified password is remembered,
  // so this costs no check).
  std::optional<Caller> Authenticate(std::string_view authorization);
  // Whether credentials are asked for at all.
  bool guarded() const { return config_.has_value(); }

 private:
  GateVerdict Verdict(std::string_view authorization, const IpAddress* peer);
  std::optional<Caller> Basic(std::string_view encoded, const IpAddress* peer, GateVerdict& verdict);

  std::optional<WebConfig> config_;
  std::vector<std::string> hosts_;
  TokenLookup tokens_;
  // bcrypt is slow on purpose (tens of milliseconds), and a browser sends the password with
  // every request: pairs that were checked once are remembered by their SHA-256.
  std::mutex verified_mutex_;
  std::unordered_set<std::string> verified_;
  // Checked against for unknown users, so that an unknown name costs a bcrypt check too and
  // the names hardly show in the time taken.
  std::string decoy_hash_;
  PasswordBudget budget_;
};

}  // namespace venkoip::board
