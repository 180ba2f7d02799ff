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
// configuration nobody is asked (the board is then on loopback only) and every caller is
// admin.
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

#include "access/role.h"
#include "access/web_config.h"

namespace venkoip::board {

struct Caller {
  std::string name;  // the user or the token's name; empty without a web configuration
  Role role;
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
  // The caller an Authorization header (empty when absent) names, or nothing when it names
  // nobody, or not correctly.
  std::optional<Caller> Authenticate(std::string_view authorization);
  // Whether credentials are asked for at all.
  bool guarded() const { return config_.has_value(); }

 private:
  std::optional<Caller> Basic(std::string_view encoded);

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
};

}  // namespace venkoip::board
