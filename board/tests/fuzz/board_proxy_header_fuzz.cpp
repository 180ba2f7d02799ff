// The PROXY protocol header a trusted balancer puts before its requests, from the bytes a
// peer sends. Whatever the bytes:
// - nothing reads outside them (each piece is parsed from a heap block of exactly its size);
// - the result is the same twice, and "absent" only when no header can begin there;
// - a complete header's result does not depend on what follows it, every shorter piece of
//   it needs more, it is within its version's size bound, and version 1 ends with CR LF;
// - "malformed" is final: no byte after it makes a header of it, and "needs more" is never
//   reached at a size bound;
// - a header composed from the input (a model writer for each version, TCP over IPv4 or
//   IPv6, type-length-value fields in version 2) is read back with exactly the addresses,
//   ports and length written.
//
// Input: byte 0 chooses the composed header (bit 0: version 2, bit 1: IPv6, bit 2: LOCAL,
// bits 3-7: how many fields), byte 1 where the raw bytes are cut for the prefix check, then
// 36 bytes of addresses and ports for the composed header, then the raw bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "reception/address.h"
#include "reception/proxy_header.h"

namespace venkoip::board {
namespace {

using fuzz::ExactCopy;

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

ProxyHeader Parse(std::string_view bytes) { return parse_proxy_header(ExactCopy(bytes).view()); }

bool Same(const ProxyHeader& a, const ProxyHeader& b) {
  return a.status == b.status && a.length == b.length && a.version == b.version &&
         a.source == b.source && a.destination == b.destination &&
         a.source_port == b.source_port && a.destination_port == b.destination_port;
}

// Whether `bytes` is a beginning of `whole`, or begins with it.
bool Overlaps(std::string_view bytes, std::string_view whole) {
  const std::size_t n = std::min(bytes.size(), whole.size());
  return bytes.substr(0, n) == whole.substr(0, n);
}

void CheckRaw(std::string_view bytes, std::size_t cut) {
  const ProxyHeader h = Parse(bytes);
  FUZZ_CHECK(Same(h, Parse(bytes)));
  const bool may_begin = Overlaps(bytes, "PROXY ") || Overlaps(bytes, kSignature);
  FUZZ_CHECK((h.status == ProxyStatus::absent) == !may_begin);
  switch (h.status) {
    case ProxyStatus::absent:
      break;
    case ProxyStatus::need_more: {
      FUZZ_CHECK(bytes.size() < kMaxProxyV2Bytes);
      if (bytes.starts_with("PROXY ")) FUZZ_CHECK(bytes.size() < kMaxProxyV1Bytes);
      // A beginning of a beginning needs more too.
      FUZZ_CHECK(Parse(bytes.substr(0, std::min(cut, bytes.size()))).status ==
                 ProxyStatus::need_more);
      break;
    }
    case ProxyStatus::malformed: {
      std::string longer(bytes);
      longer += "\r\nPROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n";
      FUZZ_CHECK(Parse(longer).status == ProxyStatus::malformed);
      break;
    }
    case ProxyStatus::complete: {
      FUZZ_CHECK(h.length > 0 && h.length <= bytes.size());
      FUZZ_CHECK(h.version == 1 || h.version == 2);
      FUZZ_CHECK(h.length <= (h.version == 1 ? kMaxProxyV1Bytes : kMaxProxyV2Bytes));
      const std::string_view own = bytes.substr(0, h.length);
      if (h.version == 1) FUZZ_CHECK(own.ends_with("\r\n"));
      FUZZ_CHECK(Same(h, Parse(own)));
      FUZZ_CHECK(Parse(own.substr(0, h.length - 1)).status == ProxyStatus::need_more);
      FUZZ_CHECK(Parse(own.substr(0, std::min(cut, h.length - 1))).status ==
                 ProxyStatus::need_more);
      FUZZ_CHECK(h.source.has_value() == h.destination.has_value());
      if (!h.source) FUZZ_CHECK(h.source_port == 0 && h.destination_port == 0);
      break;
    }
  }
}

std::string Big16(std::uint16_t value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// Writes a header from the control byte and 36 bytes of addresses and ports, and checks
// that it reads back as written.
void CheckComposed(std::uint8_t control, std::string_view material, std::string_view tail) {
  const bool v2 = (control & 1) != 0;
  const bool v6 = (control & 2) != 0;
  const bool local = (control & 4) != 0;
  const std::size_t fields = control >> 3;
  std::string raw(material);
  raw.resize(36, '\0');
  IpAddress source;
  IpAddress destination;
  if (v6) {
    std::copy(raw.begin(), raw.begin() + 16, source.bytes.begin());
    std::copy(raw.begin() + 16, raw.begin() + 32, destination.bytes.begin());
  } else {
    source = *parse_ip("0.0.0.0");
    destination = source;
    std::copy(raw.begin(), raw.begin() + 4, source.bytes.begin() + 12);
    std::copy(raw.begin() + 4, raw.begin() + 8, destination.bytes.begin() + 12);
  }
  const auto source_port = static_cast<std::uint16_t>(
      (static_cast<unsigned char>(raw[32]) << 8) | static_cast<unsigned char>(raw[33]));
  const auto destination_port = static_cast<std::uint16_t>(
      (static_cast<unsigned char>(raw[34]) << 8) | static_cast<unsigned char>(raw[35]));

  std::string header;
  if (v2) {
    std::string block = v6 ? raw.substr(0, 32) : raw.substr(0, 8);
    block += Big16(source_port) + Big16(destination_port);
    for (std::size_t i = 0; i < fields; ++i) {
      const std::string value(i * 7 % 40, static_cast<char>('a' + i));
      if (16 + block.size() + 3 + value.size() > kMaxProxyV2Bytes) break;
      block += static_cast<char>(0xE0 + i);
      block += Big16(static_cast<std::uint16_t>(value.size()));
      block += value;
    }
    header = kSignature + static_cast<char>(local ? 0x20 : 0x21) +
             static_cast<char>(v6 ? 0x21 : 0x11) + Big16(static_cast<std::uint16_t>(block.size())) +
             block;
  } else if (local) {
    header = "PROXY UNKNOWN\r\n";
  } else {
    // An IPv6 address written as IPv4-mapped text is still TCP6; its dotted tail is what
    // inet_ntop would not write, so the text is composed here.
    auto text = [&](const IpAddress& address) {
      return v6 && address.is_v4() ? "::ffff:" + to_text(address) : to_text(address);
    };
    header = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + text(source) + " " +
             text(destination) + " " + std::to_string(source_port) + " " +
             std::to_string(destination_port) + "\r\n";
  }
  const ProxyHeader h = Parse(header + std::string(tail));
  FUZZ_CHECK(h.status == ProxyStatus::complete);
  FUZZ_CHECK(h.length == header.size());
  FUZZ_CHECK(h.version == (v2 ? 2 : 1));
  if (local) {
    FUZZ_CHECK(!h.source && !h.destination);
    return;
  }
  FUZZ_CHECK(h.source && *h.source == source);
  FUZZ_CHECK(h.destination && *h.destination == destination);
  FUZZ_CHECK(h.source_port == source_port && h.destination_port == destination_port);
}

}  // namespace
}  // namespace venkoip::board

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::board;
  venkoip::fuzz::InputReader input(data, size);
  const std::uint8_t control = input.Byte();
  const std::uint8_t cut = input.Byte();
  const std::string_view material = input.Bytes(36);
  const std::string_view bytes = input.Rest();
  CheckRaw(bytes, cut);
  CheckComposed(control, material, bytes);
  return 0;
}
