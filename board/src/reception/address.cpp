/*
 * Parses, matches and prints addresses in one 16-byte form, and works out which address a report
 * came from. Text is read through parse_ip, which puts IPv4 behind the mapped prefix, so range
 * matching needs no separate IPv4 case. sender_address applies is_trusted to the peer first and
 * then to the forwarded hops, from the right.
 */
#include "reception/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace venkoip::board {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_trusted(const IpAddress& address, const std::vector<Cidr>& trusted) {
  for (const Cidr& range : trusted) {
    if (range.contains(address)) return true;
  }
  return false;
}

bool IpAddress::is_v4() const {
  return std::memcmp(bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton wants a terminated string; longer texts are no address anyway, and neither is
  // one with a NUL in it (inet_pton would read only the part before it).
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  in_addr v4;
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    std::memcpy(address.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string to_text(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN];
  if (address.is_v4()) {
    inet_ntop(AF_INET, address.bytes.data() + 12, buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

bool Cidr::contains(const IpAddress& address) const {
  int bits = prefix_bits;
  // Compares whole bytes, then the leading bits of the last one: 108 bits are 13 full bytes and a
  // mask of 0xF0 on the next. With 0 bits the loop never runs and every address matches.
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<Cidr> parse_cidr(std::string_view text) {
  std::size_t slash = text.find('/');
  auto base = parse_ip(text.substr(0, slash));
  if (!base) return std::nullopt;
  int width = base->is_v4() ? 32 : 128;
  // Without a slash this stays the full width, so a bare address matches only itself.
  int bits = width;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        bits < 0 || bits > width) {
      return std::nullopt;
    }
  }
  return Cidr{*base, bits + (128 - width)};
}

std::variant<IpAddress, Reason> sender_address(const IpAddress& peer,
                                              const std::vector<std::string_view>& forwarded,
                                              const std::vector<Cidr>& trusted) {
  // From a peer outside the trusted ranges the forwarded values are not even parsed, so a
  // malformed one cannot cause a refusal.
  if (forwarded.empty() || !is_trusted(peer, trusted)) return peer;
  std::vector<std::string_view> hops;
  for (std::string_view value : forwarded) {
    while (true) {
      std::size_t comma = value.find(',');
      // Empty items are kept as hops, so "a,,b" is refused if the walk reaches the gap.
      hops.push_back(trim_blanks(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  IpAddress sender = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto address = parse_ip(*hop);
    if (!address) return Reason::bad_forwarded;
    sender = *address;
    if (!is_trusted(sender, trusted)) break;
  }
  return sender;
}

}  // namespace venkoip::board
