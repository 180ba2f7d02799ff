// The request target, the request bytes and the host texts that need no lookup.

#include "http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace venkoip::http {
namespace {

// Each row pairs a raw URL with the target it must turn into. A percent sign already in the URL is
// left alone, so "b%41" does not become "b%2541", and a hash drops itself and whatever follows it.
TEST(RequestTarget, Table) {
  const struct {
    const char* label;
    // A std::string rather than a char pointer, because the zero byte row gives its length
    // explicitly; a pointer would end the URL at that byte.
    std::string url;
    std::string target;
  } cases[] = {
      {"ordinary report", "/ip/auto.php?siteID=s&interval=15", "/ip/auto.php?siteID=s&interval=15"},
      {"empty site", "/ip/auto.php?siteID=&interval=15", "/ip/auto.php?siteID=&interval=15"},
      {"blank", "/ip/auto.php?siteID=a b&interval=15", "/ip/auto.php?siteID=a%20b&interval=15"},
      {"ampersand, percent, equals unchanged", "/ip/auto.php?siteID=a&b%41=c&interval=1",
       "/ip/auto.php?siteID=a&b%41=c&interval=1"},
      {"question mark and slash unchanged", "/ip/auto.php?siteID=a?b/c&interval=1",
       "/ip/auto.php?siteID=a?b/c&interval=1"},
      {"hash cuts the rest", "/ip/auto.php?siteID=a#b&interval=15", "/ip/auto.php?siteID=a"},
      {"hash first", "#", ""},
      {"backslash becomes slash", "/ip/auto.php?siteID=a\\b&interval=1",
       "/ip/auto.php?siteID=a/b&interval=1"},
      {"backslash after the hash is gone", "/x?s=a#\\", "/x?s=a"},
      {"controls", std::string("/x?s=\x01\t\r\n\x1f", 10), "/x?s=%01%09%0D%0A%1F"},
      {"zero byte", std::string("/x?s=a\0b", 8), "/x?s=a%00b"},
      {"delete", "/x?s=\x7f", "/x?s=%7F"},
      {"high bytes", "/x?s=\x80\xe9\xff", "/x?s=%80%E9%FF"},
      {"tilde and quote unchanged", "/x?s=~\"'<>", "/x?s=~\"'<>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RequestTarget(c.url), c.target);
  }
}

// Every byte value at every position of a URL long enough for the word-at-a-time scan,
// against the rule written out byte by byte.
TEST(RequestTarget, EveryByteAtEveryPosition) {
  // The parameter is unsigned so that bytes from 0x80 up compare as large values and byte >> 4
  // stays a valid index from 0 to 15.
  const auto expected_for = [](unsigned char byte) -> std::string {
    static const char kHex[] = "0123456789ABCDEF";
    // The backslash (0x5C) lies inside the unchanged range below, so it has to be picked out
    // first.
    if (byte == '\\') return "/";
    // The high four bits give the first digit and the low four the second: 0xE9 gives E and 9,
    // hence "%E9". Blank (0x20) and delete (0x7F) are both inside the escaped ranges.
    if (byte <= 0x20 || byte >= 0x7F) return {'%', kHex[byte >> 4], kHex[byte & 15]};
    return std::string(1, static_cast<char>(byte));
  };
  // At 28 bytes this spans three full 8-byte words and a tail of four, so a changed byte lands in
  // both.
  const std::string base = "/ip/auto.php?siteID=abcdefgh";
  for (int value = 0; value < 256; ++value) {
    // A hash shortens the target instead of replacing one byte, so the expectation built below
    // does not hold for it; the table above covers it.
    if (value == '#') continue;
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string url = base;
      url[at] = static_cast<char>(value);
      const std::string expected =
          base.substr(0, at) + expected_for(static_cast<unsigned char>(value)) + base.substr(at + 1);
      // ASSERT stops at the first mismatch, since one broken rule could otherwise report thousands
      // of failures. The value is an int and so prints as a number.
      ASSERT_EQ(RequestTarget(url), expected) << "byte " << value << " at " << at;
    }
  }
}

// The whole request is compared byte for byte, so header order, spacing and the closing empty line
// are all fixed here.
TEST(ComposeRequest, ReportWithoutCredentials) {
  EXPECT_EQ(ComposeRequest("/ip/auto.php?siteID=s&interval=15", "h", {}),
            "GET /ip/auto.php?siteID=s&interval=15 HTTP/1.1\r\n"
            "Host: h\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n");
}

TEST(ComposeRequest, CredentialHeadersInOrder) {
  // The host keeps its capitals and its trailing blank in the Host line; nothing is trimmed or
  // lowered.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: Report.Example \r\nAccept: text/html, */*\r\n"
      "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  // The first flag adds Authorization and the second Proxy-Authorization, each after User-Agent
  // and before the empty line.
  EXPECT_EQ(ComposeRequest("/", "Report.Example ", {true, false}),
            head + "Authorization: Basic Og==\r\n\r\n");
  EXPECT_EQ(ComposeRequest("/", "Report.Example ", {false, true}),
            head + "Proxy-Authorization: Basic Og==\r\n\r\n");
  EXPECT_EQ(ComposeRequest("/", "Report.Example ", {true, true}),
            head + "Authorization: Basic Og==\r\nProxy-Authorization: Basic Og==\r\n\r\n");
}

// The last part fills whatever bytes the earlier parts leave: in "10.1.65535" the 10 and 1 take
// one byte each and 65535 the lower 16 bits, giving 0x0A01FFFF, while 65536 no longer fits.
TEST(AddressWithoutLookup, Table) {
  const struct {
    const char* label;
    const char* host;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {"localhost", "localhost", 0x7F000001},
      {"LOCALHOST", "LOCALHOST", 0x7F000001},
      {"LocalHost", "LocalHost", 0x7F000001},
      {"localhost with a blank", "localhost ", std::nullopt},
      {"localhost.", "localhost.", std::nullopt},
      {"four parts", "192.168.1.20", 0xC0A80114},
      {"four parts, all 255", "255.255.255.255", 0xFFFFFFFF},
      {"zeros", "0.0.0.0", 0},
      {"leading zeros are decimal", "010.001.0.1", 0x0A010001},
      {"part above 255", "256.0.0.1", std::nullopt},
      {"last part above 255", "1.2.3.256", std::nullopt},
      {"three parts", "127.0.1", 0x7F000001},
      {"three parts, last fills 16 bits", "10.1.65535", 0x0A01FFFF},
      {"three parts, last too large", "10.1.65536", std::nullopt},
      {"two parts", "127.1", 0x7F000001},
      {"two parts, last fills 24 bits", "10.16777215", 0x0AFFFFFF},
      {"two parts, last too large", "10.16777216", std::nullopt},
      {"one number", "2130706433", 0x7F000001},
      {"one number, largest", "4294967295", 0xFFFFFFFF},
      {"one number, too large", "4294967296", std::nullopt},
      {"five parts", "1.2.3.4.5", std::nullopt},
      {"trailing dot", "1.2.3.4.", std::nullopt},
      {"empty part", "1..3.4", std::nullopt},
      {"empty", "", std::nullopt},
      {"hex is not numeric here", "0x7f.0.0.1", std::nullopt},
      {"name", "report.example", std::nullopt},
      {"with port", "127.0.0.1:80", std::nullopt},
      {"with scheme", "http://127.0.0.1", std::nullopt},
      {"blank around", " 127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AddressWithoutLookup(c.host), c.address);
  }
}

TEST(HasControlCharacter, Table) {
  EXPECT_FALSE(HasControlCharacter("report.example"));
  EXPECT_FALSE(HasControlCharacter("with blank"));
  // Bytes above 0x7F are negative where char is signed, so a bare signed "below 0x20" check would
  // wrongly report them.
  EXPECT_FALSE(HasControlCharacter("\xe9t\xe9"));
  // A line break inside a host would end the Host line and begin another header.
  EXPECT_TRUE(HasControlCharacter("a\r\nX-Injected: 1"));
  EXPECT_TRUE(HasControlCharacter("tab\there"));
  // The explicit length keeps the zero byte in the string.
  EXPECT_TRUE(HasControlCharacter(std::string("nul\0", 4)));
  EXPECT_TRUE(HasControlCharacter("del\x7f"));
}

}  // namespace
}  // namespace venkoip::http
