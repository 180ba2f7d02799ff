#include "reception/request.h"

#include <gtest/gtest.h>

#include <string>

namespace venkoip::board {
namespace {

const IpAddress kPeer = *parse_ip("192.0.2.10");

std::string report_head(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) + "Accept: text/html, */*\r\n\r\n";
}

TEST(JudgeRequest, AcceptsTheServicesReports) {
  Verdict v = judge_request(report_head("/ip/auto.php?siteID=a%20b&interval=1",
                                        "Authorization: Basic Og==\r\n"),
                            kPeer, {});
  ASSERT_FALSE(v.refused);
  EXPECT_EQ(v.report.site, "a b");
  EXPECT_EQ(v.report.interval, 1);
  EXPECT_EQ(to_text(v.sender), "192.0.2.10");
  EXPECT_FALSE(v.closes_after);

  v = judge_request(report_head("/ip/auto.php?siteID=a&interval=1", "Connection: close\r\n"),
                    kPeer, {});
  ASSERT_FALSE(v.refused);
  EXPECT_TRUE(v.closes_after);
}

TEST(JudgeRequest, EveryRefusalHasItsReasonAndEndsTheConnection) {
  const std::string ok = "/ip/auto.php?siteID=a&interval=1";
  struct Case {
    std::string head;
    Reason reason;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", Reason::bad_request},
      {"GET " + ok + " HTTP/2.0\r\n\r\n", Reason::bad_request},
      {"POST " + ok + " HTTP/1.1\r\n\r\n", Reason::bad_method},
      {"HEAD " + ok + " HTTP/1.1\r\n\r\n", Reason::bad_method},
      {"get " + ok + " HTTP/1.1\r\n\r\n", Reason::bad_method},
      {report_head(ok, "Content-Length: 3\r\n"), Reason::bad_request},
      {report_head(ok, "Transfer-Encoding: chunked\r\n"), Reason::bad_request},
      {report_head("/index.html"), Reason::bad_path},
      {report_head("/ip/auto.php?interval=1"), Reason::bad_site},
      {report_head("/ip/auto.php?siteID=a&interval=0"), Reason::bad_interval},
      {report_head("/ip/auto.php?siteID=" + std::string(300, 'z') + "&interval=1"),
       Reason::too_long},
  };
  for (const Case& c : cases) {
    Verdict v = judge_request(c.head, kPeer, {});
    ASSERT_TRUE(v.refused) << c.head;
    EXPECT_EQ(reason_name(*v.refused), reason_name(c.reason)) << c.head;
    EXPECT_TRUE(v.closes_after);
  }
}

TEST(JudgeRequest, ForwardedSenderOnlyThroughATrustedProxy) {
  const std::vector<Cidr> trusted = {*parse_cidr("192.0.2.0/24")};
  const std::string head =
      report_head("/ip/auto.php?siteID=a&interval=1", "X-Forwarded-For: 198.51.100.4\r\n");
  EXPECT_EQ(to_text(judge_request(head, kPeer, trusted).sender), "198.51.100.4");
  EXPECT_EQ(to_text(judge_request(head, kPeer, {}).sender), "192.0.2.10");
  Verdict bad = judge_request(
      report_head("/ip/auto.php?siteID=a&interval=1", "X-Forwarded-For: nobody\r\n"), kPeer,
      trusted);
  ASSERT_TRUE(bad.refused);
  EXPECT_EQ(reason_name(*bad.refused), "bad_forwarded");
}

}  // namespace
}  // namespace venkoip::board
