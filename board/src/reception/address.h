// Addresses of report senders: the text form stored with each report, the CIDR ranges of
// trusted proxies, and which address a report is from when a proxy forwarded it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reception/reason.h"

namespace venkoip::board {

// An IPv4 or IPv6 address. IPv4 is kept as its IPv4-mapped IPv6 form, so a dual-stack
// listener's "::ffff:192.0.2.1" and a plain "192.0.2.1" are the same sender.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4() const;
  bool operator==(const IpAddress&) const = default;
};

std::optional<IpAddress> parse_ip(std::string_view text);
// "192.0.2.1" for IPv4 (mapped or not), the shortest RFC 5952 form for IPv6.
std::string to_text(const IpAddress& address);

struct Cidr {
  IpAddress base;
  int prefix_bits = 128;  // counted over the 128-bit form, so IPv4's /8 is 96 + 8 here
  bool contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "2001:db8::/32", or a bare address (a range of one).
std::optional<Cidr> parse_cidr(std::string_view text);

// Whether `address` is in one of the trusted proxies' ranges.
bool is_trusted(const IpAddress& address, const std::vector<Cidr>& trusted);

// Whom a report is from. The connection's peer, unless the peer is in a trusted range and
// the request carries X-Forwarded-For: then the list (all fields joined, in order) is read
// from the right, past the trusted proxies, and the first address outside them is the
// sender (the leftmost if all are trusted). An entry that is not an address is refused
// rather than guessed at.
std::variant<IpAddress, Reason> sender_address(const IpAddress& peer,
                                              const std::vector<std::string_view>& forwarded,
                                              const std::vector<Cidr>& trusted);

}  // namespace venkoip::board
