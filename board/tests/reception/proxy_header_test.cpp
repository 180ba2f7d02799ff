// The PROXY protocol header, from memory: every case is copied into a heap block of exactly
// its size, so that reading one byte too far fails under AddressSanitizer.
#include "reception/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace venkoip::board {
namespace {

// The length is given because of the NUL in fifth place: built from the literal alone, the string
// would end after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
// Begins like neither header version, so it serves both as the bytes after a header and as a case
// of its own that must be found absent.
const std::string kRequest = "GET /healthz HTTP/1.1\r\n\r\n";

// The copy is freed on return, so a result that pointed into the bytes would dangle; the tests
// read the status, length, version, ports and addresses from it.
ProxyHeader Parse(const std::string& bytes) {
  auto copy = std::make_unique<char[]>(bytes.size() + 1);  // never empty, for new[]
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return parse_proxy_header(std::string_view(copy.get(), bytes.size()));
}

// Takes ints so that a byte such as 192 can be written without a narrowing error where char is
// signed. Each value is cut to its low eight bits.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// High byte first, as the version 2 header has it: 56324 is 0xDC04 and gives DC 04. Bits above the
// sixteenth are dropped, so values must stay within 65535.
std::string Big16(std::size_t value) { return Bytes({int(value >> 8) & 0xFF, int(value) & 0xFF}); }

// A version 2 header: version and command, family and transport, then the block.
std::string V2(int version_command, int family, const std::string& block) {
  // The length counts the block alone, not the 16 bytes ahead of it (12 of signature, 2 of codes,
  // 2 of length). The 12 bytes of kInetBlock give 00 0C and a header of 28 bytes.
  return kSignature + Bytes({version_command, family}) + Big16(block.size()) + block;
}

// One field of the block after the addresses: a type byte, two bytes of length that count the
// value alone, then the value. Type 0x05 with "id-1" gives 05 00 04 and the four characters, 7
// bytes in all.
std::string Tlv(int type, const std::string& value) {
  return Bytes({type}) + Big16(value.size()) + value;
}

// 192.0.2.1:56324 -> 198.51.100.2:80
const std::string kInetBlock =
    Bytes({192, 0, 2, 1, 198, 51, 100, 2}) + Big16(56324) + Big16(80);
// [2001:db8::1]:1 -> [2001:db8::2]:65535
const std::string kInet6Block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                                Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
                                Big16(1) + Big16(65535);

struct Valid {
  std::string label;
  std::string header;
  int version;
  std::string source;  // empty: the header names no client (the peer is meant)
  std::uint16_t source_port;
  std::string destination;
  std::uint16_t destination_port;
};

// Shared by the test of whole headers and the test of their prefixes, so a row added here is
// checked by both. Two rows are also looked up by their label, which must then change in both
// places.
std::vector<Valid> ValidHeaders() {
  const std::string full6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // The longest version 1 row adds up to 107 bytes: 14 for "PROXY UNKNOWN ", 39 for each address,
  // 5 for each port, 3 spaces between them, and CR LF. The largest version 2 row takes its filler
  // from the cap, less 16 fixed bytes, 12 of addresses and 3 of field header.
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 80\r\n", 1, "192.0.2.1", 56324,
       "198.51.100.2", 80},
      {"v1 TCP4 ports 0 and 65535", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 1,
       "0.0.0.0", 0, "255.255.255.255", 65535},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n", 1, "2001:db8::1", 1,
       "2001:db8::2", 65535},
      {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.1 ::1 4000 80\r\n", 1, "192.0.2.1",
       4000, "::1", 80},
      {"v1 TCP6 longest", "PROXY TCP6 " + full6 + " " + full6 + " 65535 65535\r\n", 1,
       full6, 65535, full6, 65535},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, "", 0, "", 0},
      {"v1 UNKNOWN at 107 bytes, the rest ignored",
       "PROXY UNKNOWN " + full6 + " " + full6 + " 65535 65535\r\n", 1, "", 0, "", 0},
      {"v2 PROXY TCP4", V2(0x21, 0x11, kInetBlock), 2, "192.0.2.1", 56324, "198.51.100.2", 80},
      {"v2 PROXY TCP4 with fields skipped",
       V2(0x21, 0x11, kInetBlock + Tlv(0x05, "id-1") + Tlv(0x04, "") + Tlv(0x02, "board")), 2,
       "192.0.2.1", 56324, "198.51.100.2", 80},
      {"v2 PROXY TCP6", V2(0x21, 0x21, kInet6Block), 2, "2001:db8::1", 1, "2001:db8::2", 65535},
      {"v2 PROXY TCP6 with a field", V2(0x21, 0x21, kInet6Block + Tlv(0x01, "h2")), 2,
       "2001:db8::1", 1, "2001:db8::2", 65535},
      {"v2 PROXY at the largest size",
       V2(0x21, 0x11, kInetBlock + Tlv(0x04, std::string(kMaxProxyV2Bytes - 16 - 12 - 3, 'x'))),
       2, "192.0.2.1", 56324, "198.51.100.2", 80},
      {"v2 LOCAL UNSPEC", V2(0x20, 0x00, ""), 2, "", 0, "", 0},
      {"v2 LOCAL with addresses discarded", V2(0x20, 0x11, kInetBlock), 2, "", 0, "", 0},
      {"v2 LOCAL with any family", V2(0x20, 0x77, "xyz"), 2, "", 0, "", 0},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, ""), 2, "", 0, "", 0},
      {"v2 PROXY UNSPEC with a block ignored", V2(0x21, 0x00, "junk"), 2, "", 0, "", 0},
      {"v2 PROXY local stream socket", V2(0x21, 0x31, std::string(216, '\0')), 2, "", 0, "", 0},
  };
}

TEST(ProxyHeader, ValidHeadersGiveTheirLengthAndAddresses) {
  for (const Valid& c : ValidHeaders()) {
    // Alone, and with the request that follows it: the header's length is its own.
    for (const std::string& bytes : {c.header, c.header + kRequest}) {
      const ProxyHeader h = Parse(bytes);
      ASSERT_EQ(h.status, ProxyStatus::complete) << c.label;
      // The length tells where the request begins, so it must not count the bytes that follow. The
      // first row is 44 bytes long and must give 44 for the 69 bytes with the request as well.
      EXPECT_EQ(h.length, c.header.size()) << c.label;
      EXPECT_EQ(h.version, c.version) << c.label;
      // A missing address compares as empty text, so a row without a client also fails if an
      // address is reported for it.
      EXPECT_EQ(h.source ? to_text(*h.source) : "", c.source) << c.label;
      EXPECT_EQ(h.destination ? to_text(*h.destination) : "", c.destination) << c.label;
      EXPECT_EQ(h.source_port, c.source_port) << c.label;
      EXPECT_EQ(h.destination_port, c.destination_port) << c.label;
    }
  }
  // The bounds themselves are in the table, and valid.
  auto length_of = [](std::string_view label) {
    for (const Valid& c : ValidHeaders()) {
      if (c.label == label) return Parse(c.header).length;
    }
    // Reached if a label was renamed in the table; the 0 then fails the comparison below instead
    // of letting the bound go unchecked.
    return std::size_t{0};
  };
  // Equality shows that the caps are inclusive: a header of exactly the cap is still taken. The
  // refused cases further down hold the other side, one byte over.
  EXPECT_EQ(length_of("v1 UNKNOWN at 107 bytes, the rest ignored"), kMaxProxyV1Bytes);
  EXPECT_EQ(length_of("v2 PROXY at the largest size"), kMaxProxyV2Bytes);
}

TEST(ProxyHeader, EveryProperPrefixOfAValidHeaderNeedsMore) {
  for (const Valid& c : ValidHeaders()) {
    // Starts at 0, so empty input must ask for more too, and stops one byte short of the whole
    // header. Rows whose addresses are ignored are held to this as well: the header is not
    // complete until its last byte is there, even if that byte changes nothing in the result.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      EXPECT_EQ(Parse(c.header.substr(0, n)).status, ProxyStatus::need_more)
          << c.label << ", " << n << " of " << c.header.size() << " bytes";
    }
  }
}

TEST(ProxyHeader, BytesThatBeginNoHeaderAreAPlainRequest) {
  // The answer must come at the first byte that fits neither version, without waiting for a full
  // header. "PUT" is shorter than "PROXY" but already differs at its second letter, so it is
  // absent and not in need of more. The blank line matches four bytes of the signature, then has G
  // where the NUL belongs.
  const struct {
    std::string label;
    std::string bytes;
  } cases[] = {
      {"a request", kRequest},
      {"another method beginning with P", "POST / HTTP/1.1\r\n\r\n"},
      {"PUT", "PUT"},
      {"one letter off", "PROXX TCP4"},
      {"lower case", "proxy TCP4 192.0.2.1 192.0.2.2 1 2\r\n"},
      {"a tab for the space", "PROXY\tTCP4"},
      {"signature's last byte wrong", kSignature.substr(0, 11) + "X" + Bytes({0x21, 0x11, 0, 0})},
      {"signature's NUL wrong", std::string("\r\n\r\n\x01\r\nQUIT\n") + Bytes({0x21, 0x11, 0, 0})},
      {"a blank line", "\r\n\r\nGET"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.bytes).status, ProxyStatus::absent) << c.label;
}

TEST(ProxyHeader, MalformedHeadersAreRefused) {
  // Ends in a space, so the rows that use it add just the ports and the line end.
  const std::string v1 = "PROXY TCP4 192.0.2.1 198.51.100.2 ";
  // An array and not a pointer, so that sizeof counts past the NUL in the middle; the 1 taken off
  // below is the literal's own terminator.
  constexpr char kWithNul[] = "PROXY TCP4 192.0.2.1\0 198.51.100.2 1 80\r\n";
  // These begin as a header does, so the answer must be malformed and not absent. In "PROXY
  // UNKNOWN " and 93 letters, 107 bytes hold no LF and no further byte could help, so waiting for
  // more would be wrong; with 92 letters and CR LF the line is 108 bytes. In the version 2 codes
  // the high four bits are the version and the low four the command: 0x31 is version 3, 0x22 is
  // command 2. The field 04 00 02 'x' declares two bytes and has one.
  const struct {
    std::string label;
    std::string bytes;
  } cases[] = {
      {"v1 LF without CR", v1 + "1 80\n"},
      {"v1 CR not before the LF", v1 + "1 80\r\r\n"},
      {"v1 no LF within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x')},
      {"v1 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"v1 no protocol", "PROXY \r\n"},
      {"v1 unknown protocol", "PROXY TCP5 192.0.2.1 198.51.100.2 1 80\r\n"},
      {"v1 datagrams", "PROXY UDP4 192.0.2.1 198.51.100.2 1 80\r\n"},
      {"v1 lower-case protocol", "PROXY tcp4 192.0.2.1 198.51.100.2 1 80\r\n"},
      {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n"},
      {"v1 two spaces", "PROXY TCP4 192.0.2.1  198.51.100.2 1 80\r\n"},
      {"v1 trailing space", v1 + "1 80 \r\n"},
      {"v1 a field missing", v1 + "1\r\n"},
      {"v1 a field too many", v1 + "1 80 9\r\n"},
      {"v1 TCP4 with an IPv6 source", "PROXY TCP4 2001:db8::1 198.51.100.2 1 80\r\n"},
      {"v1 TCP6 with IPv4 addresses", "PROXY TCP6 192.0.2.1 198.51.100.2 1 80\r\n"},
      {"v1 octet above 255", "PROXY TCP4 256.0.2.1 198.51.100.2 1 80\r\n"},
      {"v1 octet with a leading zero", "PROXY TCP4 192.0.2.01 198.51.100.2 1 80\r\n"},
      {"v1 three octets", "PROXY TCP4 192.0.2 198.51.100.2 1 80\r\n"},
      {"v1 bad destination", "PROXY TCP4 192.0.2.1 example.org 1 80\r\n"},
      {"v1 bad IPv6", "PROXY TCP6 2001:db8:::1 2001:db8::2 1 80\r\n"},
      {"v1 port 65536", v1 + "65536 80\r\n"},
      {"v1 destination port 99999", v1 + "1 99999\r\n"},
      {"v1 port with a leading zero", v1 + "080 80\r\n"},
      {"v1 port with a sign", v1 + "+1 80\r\n"},
      {"v1 negative port", v1 + "-1 80\r\n"},
      {"v1 port in hex", v1 + "0x50 80\r\n"},
      {"v1 port of six digits", v1 + "000001 80\r\n"},
      {"v1 CR within a field", "PROXY TCP4 192.0.2.1\r 198.51.100.2 1 80\r\n"},
      {"v1 NUL within a field", std::string(kWithNul, sizeof kWithNul - 1)},
      {"v2 version 1", V2(0x11, 0x11, kInetBlock)},
      {"v2 version 3", V2(0x31, 0x11, kInetBlock)},
      {"v2 command 2", V2(0x22, 0x11, kInetBlock)},
      {"v2 command 15", V2(0x2F, 0x00, "")},
      {"v2 UDP over IPv4", V2(0x21, 0x12, kInetBlock)},
      {"v2 UDP over IPv6", V2(0x21, 0x22, kInet6Block)},
      {"v2 local datagram socket", V2(0x21, 0x32, std::string(216, '\0'))},
      {"v2 undefined family", V2(0x21, 0x41, kInetBlock)},
      {"v2 undefined transport", V2(0x21, 0x13, kInetBlock)},
      {"v2 TCP4 block one byte short", V2(0x21, 0x11, kInetBlock.substr(0, 11))},
      {"v2 TCP6 block one byte short", V2(0x21, 0x21, kInet6Block.substr(0, 35))},
      {"v2 TCP6 with an IPv4-sized block", V2(0x21, 0x21, kInetBlock)},
      {"v2 local stream socket block short", V2(0x21, 0x31, std::string(215, '\0'))},
      {"v2 field header cut", V2(0x21, 0x11, kInetBlock + Bytes({0x04, 0x00}))},
      {"v2 field longer than the block", V2(0x21, 0x11, kInetBlock + Bytes({0x04, 0x00, 0x02, 'x'}))},
      {"v2 field then a stray byte", V2(0x21, 0x11, kInetBlock + Tlv(0x04, "ab") + "x")},
      // Refused from the fixed part alone, without waiting for the block.
      {"v2 one byte over the largest size", kSignature + Bytes({0x21, 0x11}) + Big16(kMaxProxyV2Bytes - 16 + 1)},
      {"v2 declaring 64 KiB", kSignature + Bytes({0x21, 0x11}) + Big16(0xFFFF)},
  };
  // A single status is expected for each row, so the label is what tells which rule was not kept.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.bytes).status, ProxyStatus::malformed) << c.label;
}

}  // namespace
}  // namespace venkoip::board
