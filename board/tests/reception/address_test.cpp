/*
 * Runs tables of cases against the address parser, the CIDR ranges and the choice of a sender's
 * address behind proxies. Input texts go through one parsing helper and results are compared as
 * text, so a failure prints readable addresses. The first two tests pair accepted inputs with
 * inputs that must give no value. The third passes a peer, its forwarded values and the trusted
 * ranges to one call, which gives either an address or a reason.
 */
#include "reception/address.h"

#include <gtest/gtest.h>

namespace venkoip::board {
namespace {

// A text that does not parse is reported and replaced by a default address, so an empty optional
// is not read. EXPECT is needed here, since ASSERT cannot be used in a function that returns a
// value.
IpAddress ip(std::string_view text) {
  auto address = parse_ip(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

TEST(Addresses, TextFormsRoundTripAndMappedIpv4IsIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1", "::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_text(ip(c.in)), c.out);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4:80", "[::1]", "x",
                          " 1.2.3.4", "::1%lo"}) {
    EXPECT_FALSE(parse_ip(bad)) << bad;
  }
}

TEST(Addresses, CidrRanges) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.200", true}, {"192.0.2.128/25", "192.0.2.127", false},
      {"127.0.0.1", "127.0.0.1", true},        {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ff::1", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "::1", true},                   {"10.0.0.0/8", "::ffff:10.1.1.1", true},
  };
  for (const Case& c : cases) {
    auto range = parse_cidr(c.range);
    // Stops the test here, as the next line dereferences the range.
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->contains(ip(c.address)), c.inside) << c.range << " " << c.address;
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x",
                          "/8", "host/8"}) {
    EXPECT_FALSE(parse_cidr(bad)) << bad;
  }
}

TEST(Addresses, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  const std::vector<Cidr> trusted = {*parse_cidr("10.0.0.0/8"), *parse_cidr("::1")};
  struct Case {
    const char* peer;
    std::vector<std::string_view> forwarded;
    const char* sender;  // nullptr: refused
  };
  // Several forwarded values are read as one list, in order. If each entry is a trusted proxy, the
  // leftmost one is the sender, as with 10.0.0.3.
  const Case cases[] = {
      {"203.0.113.5", {}, "203.0.113.5"},
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},  // not a proxy of ours: ignored
      {"10.0.0.1", {}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"::1", {"2001:db8::5"}, "2001:db8::5"},
      // Read from the right, past our own proxies; what the client put on the left is not
      // believed.
      {"10.0.0.1", {"192.0.2.66, 198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
      {"10.0.0.1", {"192.0.2.66", "198.51.100.1"}, "198.51.100.1"},
      {"10.0.0.1", {"10.0.0.3,10.0.0.2"}, "10.0.0.3"},
      {"10.0.0.1", {"unknown"}, nullptr},
      {"10.0.0.1", {"198.51.100.1, "}, nullptr},
      {"10.0.0.1", {"garbage, 198.51.100.1"}, "198.51.100.1"},  // never read past the sender
  };
  for (const Case& c : cases) {
    auto result = sender_address(ip(c.peer), c.forwarded, trusted);
    if (c.sender == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Reason>(result)) << c.peer;
      EXPECT_EQ(reason_name(std::get<Reason>(result)), "bad_forwarded");
    } else {
      ASSERT_TRUE(std::holds_alternative<IpAddress>(result)) << c.peer;
      EXPECT_EQ(to_text(std::get<IpAddress>(result)), c.sender) << c.peer;
    }
  }
}

}  // namespace
}  // namespace venkoip::board
