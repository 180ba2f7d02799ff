/*
 * Feeds YAML text to ParseDnsConfig and checks what comes back: the parsed fields on good input, a
 * DnsConfigError on bad. The first test covers a full text, a minimal one and the ways to write a
 * server address. The second goes through a table of faulty texts and looks for a telling part of
 * the message, so its wording can change around that part.
 */
#include "dns/dns_config.h"

#include <gtest/gtest.h>

#include <string>

namespace venkoip::board {
namespace {

TEST(DnsConfig, ReadsTheSettingsWithTheirDefaults) {
  const DnsConfig all = ParseDnsConfig(
      "server: 192.0.2.53:5353\nzone: Sites.Example.NET.\nkey_file: dns.key\nttl: 300\n"
      "txt: true\nwhen_down: remove\nbatch: 50\n",
      "/etc/venkoip-board");
  // Host names and zones come back in lower case with one trailing dot, whether or not it was
  // written; IP addresses get no dot. A relative key_file is joined to the folder in the second
  // argument, while an absolute one such as "/k" below stays as it is.
  EXPECT_EQ(all.server, "192.0.2.53");
  EXPECT_EQ(all.port, 5353);
  EXPECT_EQ(all.zone, "sites.example.net.");
  EXPECT_EQ(all.key_file, "/etc/venkoip-board/dns.key");
  EXPECT_EQ(all.ttl, 300u);
  EXPECT_TRUE(all.txt);
  EXPECT_TRUE(all.remove_when_down);
  EXPECT_EQ(all.batch, 50u);

  const DnsConfig least =
      ParseDnsConfig("server: ns1.example.net\nzone: sites.example.net\nkey_file: /k\n", "/etc");
  EXPECT_EQ(least.server, "ns1.example.net.");
  EXPECT_EQ(least.port, 53);
  EXPECT_EQ(least.zone, "sites.example.net.");
  EXPECT_EQ(least.key_file, "/k");
  EXPECT_EQ(least.ttl, 60u);
  EXPECT_FALSE(least.txt);
  EXPECT_FALSE(least.remove_when_down);
  EXPECT_EQ(least.batch, 200u);

  struct Server {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // A port after an IPv6 address needs the brackets: without them the last colon belongs to the
  // address, so "2001:db8::53" keeps port 53 by default and is not cut at ":53".
  for (const Server& s : {Server{"[2001:db8::53]:8053", "2001:db8::53", 8053},
                          Server{"[2001:db8::53]", "2001:db8::53", 53},
                          Server{"2001:db8::53", "2001:db8::53", 53},
                          Server{"127.0.0.1", "127.0.0.1", 53}}) {
    SCOPED_TRACE(s.text);
    // The quotes are needed because a YAML value that starts with "[" would be read as a list.
    const DnsConfig config = ParseDnsConfig(
        std::string("server: \"") + s.text + "\"\nzone: z.test\nkey_file: k\n", "");
    EXPECT_EQ(config.server, s.host);
    EXPECT_EQ(config.port, s.port);
  }
}

TEST(DnsConfig, RefusesWhatItDoesNotTakeNamingTheKey) {
  const std::string base = "server: 127.0.0.1\nzone: z.test\nkey_file: k\n";
  struct Case {
    std::string text;
    std::string says;
  };
  // The numbers sit just outside their ranges: 2147483648 is one above the largest 31-bit TTL, and
  // the 23-digit one fits no 64-bit integer.
  const Case cases[] = {
      {base + "servr: x\n", "\"servr\": unknown key"},
      {base + "ttl: -1\n", "ttl"},
      {base + "ttl: 2147483648\n", "ttl"},
      {base + "ttl: 99999999999999999999999\n", "ttl"},
      {base + "batch: 0\n", "batch"},
      {base + "batch: 1001\n", "batch"},
      {base + "txt: yes please\n", "txt"},
      {base + "when_down: hide\n", "when_down"},
      {"zone: z.test\nkey_file: k\n", "server: missing"},
      {"server: 127.0.0.1\nkey_file: k\n", "zone: missing"},
      {"server: 127.0.0.1\nzone: z.test\n", "key_file: missing"},
      {"server: 127.0.0.1:0\nzone: z.test\nkey_file: k\n", "port"},
      {"server: 127.0.0.1:65536\nzone: z.test\nkey_file: k\n", "port"},
      {"server: \"[2001:db8::53\"\nzone: z.test\nkey_file: k\n", "server"},
      {"server: bad_host!\nzone: z.test\nkey_file: k\n", "server"},
      {"server: 127.0.0.1\nzone: \"a..b\"\nkey_file: k\n", "zone"},
      {"server: 127.0.0.1\nzone: .\nkey_file: k\n", "zone"},
      {"server: 127.0.0.1\nzone: [a, b]\nkey_file: k\n", "zone"},
      {"- a\n- b\n", "mapping"},
      {"server: [\n", "not YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseDnsConfig(c.text, "");
      // Reached when nothing was thrown. It does not end the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "taken";
    } catch (const DnsConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace venkoip::board
