// The PROXY protocol header a load balancer puts in front of the bytes it relays, so that
// the board learns the client's address instead of the balancer's: version 1 (one text
// line, "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n") and
// version 2 (a 12-byte signature, a command, a family and a length, then the addresses and
// optional type-length-value fields). Parsed from memory: bytes in, result out; no socket,
// no trust decision (the reception decides whom it believes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reception/address.h"

namespace venkoip::board {

// A version 1 header is one line of at most 107 bytes, its CR LF included.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
// A version 2 header declares its own length, up to 64 KiB. A balancer sends 16 bytes, the
// addresses (at most 216 bytes, for local sockets) and a few short fields (a unique id, a
// server name): this bound is far above that and far below the request head's cap, and a
// header declaring more is refused at once instead of being waited for.
inline constexpr std::size_t kMaxProxyV2Bytes = 1024;

enum class ProxyStatus {
  absent,     // the bytes do not begin a PROXY header (a plain request)
  need_more,  // the bytes are a beginning of one; more must arrive to judge it
  complete,   // a valid header of `length` bytes
  malformed,  // no valid header can start with these bytes (including one too long)
};

struct ProxyHeader {
  ProxyStatus status = ProxyStatus::need_more;
  std::size_t length = 0;  // complete: the header's bytes; the request follows them
  int version = 0;         // complete: 1 or 2
  // complete: the client's address and port and the address it connected to, for TCP over
  // IPv4 or IPv6. Empty when the header names no client, and the connection's own peer is
  // meant: a version 2 LOCAL command (the balancer's own health check), version 1's
  // UNKNOWN, version 2's UNSPEC family or a local socket family.
  std::optional<IpAddress> source;
  std::optional<IpAddress> destination;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

// Judges the first bytes a connection sent. Malformed, among others: version 1 without
// CR LF within 107 bytes, an unknown protocol, an address not of the named family, a port
// outside 0..65535 or with a leading zero, blanks other than one space between fields;
// version 2 with a version other than 2, a command other than LOCAL or PROXY, a family
// and transport not defined (or datagrams: reports come over streams), a length too short
// for the addresses or above kMaxProxyV2Bytes in all, fields that do not fill the rest
// exactly.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace venkoip::board
