// Listening addresses: "ADDRESS:PORT" as the options give them, and the sockets bound to
// them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reception/address.h"

namespace venkoip::board {

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool v4 = true;  // bind an IPv4 socket (IPv6 otherwise)
};

// "0.0.0.0:80", "127.0.0.1:8080", "[::]:80", "[::1]:8080". Nothing for anything else.
std::optional<Endpoint> parse_endpoint(std::string_view text);
std::string to_text(const Endpoint& endpoint);

// A non-blocking, close-on-exec listening TCP socket with a deep accept queue (reports come
// one connection each, in bursts), for `purpose` ("reports"). It is the only socket on its
// endpoint: no SO_REUSEPORT, so a second board on the same address fails here instead of
// silently taking a share of the reports. Throws std::runtime_error naming the endpoint, the
// purpose, the call that failed and the system's reason.
int open_listener(const Endpoint& endpoint, std::string_view purpose);

// The peer of an accepted connection.
IpAddress peer_address(const sockaddr_storage& peer);

}  // namespace venkoip::board
