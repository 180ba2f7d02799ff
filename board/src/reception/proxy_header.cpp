#include "reception/proxy_header.h"

#include <algorithm>
#include <cstring>

namespace venkoip::board {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::size_t kV2Fixed = 16;  // signature, version and command, family, length

// Address block sizes of version 2: two addresses and two ports.
constexpr std::size_t kV2Inet = 4 + 4 + 2 + 2;
constexpr std::size_t kV2Inet6 = 16 + 16 + 2 + 2;
constexpr std::size_t kV2Unix = 108 + 108;

ProxyHeader with(ProxyStatus status) {
  ProxyHeader header;
  header.status = status;
  return header;
}

// Whether `bytes` is `whole` or a beginning of it.
bool begins(std::string_view bytes, std::string_view whole) {
  return whole.substr(0, std::min(bytes.size(), whole.size())) ==
         bytes.substr(0, std::min(bytes.size(), whole.size()));
}

// A port as version 1 writes it: decimal, 0..65535, no sign, no leading zero.
std::optional<std::uint16_t> v1_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An address of the family the line names: IPv4's dotted form for TCP4, an IPv6 form for
// TCP6 (which may be an IPv4-mapped one).
std::optional<IpAddress> v1_address(std::string_view text, bool v6) {
  if ((text.find(':') != std::string_view::npos) != v6) return std::nullopt;
  return parse_ip(text);
}

ProxyHeader parse_v1(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, kMaxProxyV1Bytes);
  const std::size_t lf = window.find('\n');
  if (lf == std::string_view::npos) {
    return with(window.size() < kMaxProxyV1Bytes ? ProxyStatus::need_more
                                                   : ProxyStatus::malformed);
  }
  if (lf == 0 || window[lf - 1] != '\r') return with(ProxyStatus::malformed);
  std::string_view line = window.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size());

  ProxyHeader header = with(ProxyStatus::complete);
  header.length = lf + 1;
  header.version = 1;
  // UNKNOWN: whatever follows up to the CR LF is ignored, and the peer is meant.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return header;

  // The protocol and four fields, one space between each: no other blank, none empty.
  std::string_view fields[5];
  std::size_t count = 0;
  for (;;) {
    const std::size_t space = line.find(' ');
    if (count == 5) return with(ProxyStatus::malformed);
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  const std::string_view protocol = fields[0];
  if (count != 5 || (protocol != "TCP4" && protocol != "TCP6")) {
    return with(ProxyStatus::malformed);
  }
  const bool v6 = protocol == "TCP6";
  header.source = v1_address(fields[1], v6);
  header.destination = v1_address(fields[2], v6);
  const auto source_port = v1_port(fields[3]);
  const auto destination_port = v1_port(fields[4]);
  if (!header.source || !header.destination || !source_port || !destination_port) {
    return with(ProxyStatus::malformed);
  }
  header.source_port = *source_port;
  header.destination_port = *destination_port;
  return header;
}

std::uint16_t big_endian16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                    static_cast<unsigned char>(p[1]));
}

// The type-length-value fields after the addresses: each a type byte, a two-byte length
// and that many bytes, together filling the block exactly. Their contents are not used.
bool fields_fill(std::string_view rest) {
  while (!rest.empty()) {
    if (rest.size() < 3) return false;
    const std::size_t length = big_endian16(rest.data() + 1);
    if (rest.size() - 3 < length) return false;
    rest.remove_prefix(3 + length);
  }
  return true;
}

IpAddress v2_address(const char* p, bool v6) {
  IpAddress address;
  if (v6) {
    std::memcpy(address.bytes.data(), p, 16);
  } else {
    address.bytes[10] = 0xFF;
    address.bytes[11] = 0xFF;
    std::memcpy(address.bytes.data() + 12, p, 4);
  }
  return address;
}

ProxyHeader parse_v2(std::string_view bytes) {
  if (bytes.size() < kV2Fixed) return with(ProxyStatus::need_more);
  const auto version_command = static_cast<unsigned char>(bytes[12]);
  const auto family = static_cast<unsigned char>(bytes[13]);
  const std::size_t block = big_endian16(bytes.data() + 14);
  if ((version_command >> 4) != 2) return with(ProxyStatus::malformed);
  const unsigned command = version_command & 0x0F;
  if (command > 1) return with(ProxyStatus::malformed);  // 0 LOCAL, 1 PROXY
  if (kV2Fixed + block > kMaxProxyV2Bytes) return with(ProxyStatus::malformed);
  if (bytes.size() < kV2Fixed + block) return with(ProxyStatus::need_more);

  ProxyHeader header = with(ProxyStatus::complete);
  header.length = kV2Fixed + block;
  header.version = 2;
  // LOCAL: the balancer speaks for itself (its health checks); the block is discarded,
  // whatever family it names.
  if (command == 0) return header;
  const std::string_view rest = bytes.substr(kV2Fixed, block);
  std::size_t addresses;
  switch (family) {
    case 0x00:  // UNSPEC: no address; whatever the block holds is ignored
      return header;
    case 0x11:  // TCP over IPv4
      addresses = kV2Inet;
      break;
    case 0x21:  // TCP over IPv6
      addresses = kV2Inet6;
      break;
    case 0x31:  // a local stream socket: no network address, the peer is meant
      addresses = kV2Unix;
      break;
    default:  // datagrams (0x12, 0x22, 0x32) and undefined combinations
      return with(ProxyStatus::malformed);
  }
  if (rest.size() < addresses || !fields_fill(rest.substr(addresses))) {
    return with(ProxyStatus::malformed);
  }
  if (family == 0x31) return header;
  const bool v6 = family == 0x21;
  const std::size_t width = v6 ? 16 : 4;
  header.source = v2_address(rest.data(), v6);
  header.destination = v2_address(rest.data() + width, v6);
  header.source_port = big_endian16(rest.data() + 2 * width);
  header.destination_port = big_endian16(rest.data() + 2 * width + 2);
  return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  const bool v1 = begins(bytes, kV1Prefix);
  const bool v2 = begins(bytes, kV2Signature);
  if (!v1 && !v2) return with(ProxyStatus::absent);
  // The two beginnings share no first byte, so at most one of them is still possible
  // once a byte has arrived.
  if (bytes.size() < (v1 ? kV1Prefix.size() : kV2Signature.size())) {
    return with(ProxyStatus::need_more);
  }
  return v1 ? parse_v1(bytes) : parse_v2(bytes);
}

}  // namespace venkoip::board
