/*
 * Turns the text of a listening option into an address and port, turns that into a bound,
 * listening socket, and reads the address of whoever connected. An IPv4 address travels through
 * all of it in the last four of the sixteen address bytes, so the parser, the bind and the peer
 * lookup have to agree on that layout. Nothing is kept between calls, and the descriptor of a
 * successful open belongs to the caller.
 */
#include "reception/endpoint.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace venkoip::board {

namespace {

// The accept queue's depth; the kernel caps it at net.core.somaxconn.
constexpr int kBacklog = 4096;

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // The last colon, because an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto address = parse_ip(host);
  // An IPv6 address must be bracketed, and an IPv4 one must not.
  if (!address || bracketed == address->is_v4()) return std::nullopt;
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit and still reports success, so "80x"
  // is caught only by the end check. 70000 fits an unsigned and is caught only by the range check.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return Endpoint{*address, static_cast<std::uint16_t>(port), !bracketed};
}

std::string to_text(const Endpoint& endpoint) {
  std::string host = to_text(endpoint.address);
  if (!endpoint.v4) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port);
}

int open_listener(const Endpoint& endpoint, std::string_view purpose) {
  int fd = ::socket(endpoint.v4 ? AF_INET : AF_INET6,
                    SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  auto fail = [&](const char* what) {
    // Saved first, since close() may overwrite errno.
    int error = errno;
    ::close(fd);
    std::string message = "cannot listen on " + to_text(endpoint) + " for " +
                          std::string(purpose) + ": " + what + ": " + std::strerror(error);
    // The usual cause: this address is already served, most likely by a board left running.
    if (error == EADDRINUSE) message += " (is another board running?)";
    throw std::runtime_error(message);
  };
  int on = 1;
  // A restarted board must not wait for the previous one's connections in TIME_WAIT. Unlike
  // SO_REUSEPORT, this never lets two listening sockets share the endpoint.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("SO_REUSEADDR");
  sockaddr_storage storage{};
  socklen_t length;
  if (endpoint.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    // Copied without htonl: the bytes are already in network order.
    std::memcpy(&in->sin_addr, endpoint.address.bytes.data() + 12, 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    std::memcpy(&in6->sin6_addr, endpoint.address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) fail("bind");
  if (::listen(fd, kBacklog) != 0) fail("listen");
  return fd;
}

IpAddress peer_address(const sockaddr_storage& peer) {
  IpAddress address;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    address.bytes[10] = address.bytes[11] = 0xFF;
    std::memcpy(address.bytes.data() + 12, &in->sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
  }
  return address;
}

}  // namespace venkoip::board
