/*
 * Feeds whole request heads to judge_request, together with the peer's address and the list of
 * trusted proxy networks, and checks the verdict. A verdict comes out in one of three ways: a
 * refusal with its reason, a health check, or a report with its site, interval and sender. The
 * connection ends after the first two, while after a report it stays open unless the client asked
 * to close it. The reason sits in an optional, so the tests check that it is there before they
 * dereference it.
 */
#include "reception/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace venkoip::board {
namespace {

const IpAddress kPeer = *parse_ip("192.0.2.10");

// extra goes between two header lines, so it must be whole lines, each ending in CRLF; otherwise
// it would run into Accept.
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
  // The method and version cases write their heads out, as report_head always makes a GET with
  // HTTP/1.1. Methods are matched by case, so "get" is bad_method, and a head that announces a
  // body is refused from the head alone.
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
  // With no trusted networks the same head counts differently: the header is ignored and the
  // sender is the peer itself.
  EXPECT_EQ(to_text(judge_request(head, kPeer, {}).sender), "192.0.2.10");
  // From a trusted proxy an unreadable address is refused rather than replaced by the proxy's own.
  Verdict bad = judge_request(
      report_head("/ip/auto.php?siteID=a&interval=1", "X-Forwarded-For: nobody\r\n"), kPeer,
      trusted);
  ASSERT_TRUE(bad.refused);
  EXPECT_EQ(reason_name(*bad.refused), "bad_forwarded");
}

// The health path is a check, not a report: no site, no sender (so not even a bad
// X-Forwarded-For refuses it), and the connection ends after it. Only the exact path with
// GET and no body is one.
TEST(JudgeRequest, TheHealthPathIsACheckAndNothingElse) {
  // The peer has to be trusted here: otherwise a junk X-Forwarded-For would be ignored anyway and
  // its case would prove nothing.
  const std::vector<Cidr> trusted = {*parse_cidr("192.0.2.0/24")};
  struct Case {
    std::string label;
    std::string head;
    std::optional<Reason> refused;  // empty: a health check
  };
  const Case cases[] = {
      {"GET", report_head("/healthz"), std::nullopt},
      {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", std::nullopt},
      {"a junk X-Forwarded-For", report_head("/healthz", "X-Forwarded-For: nobody\r\n"),
       std::nullopt},
      {"keep-alive asked", report_head("/healthz", "Connection: keep-alive\r\n"), std::nullopt},
      {"a query", report_head("/healthz?full=1"), Reason::bad_path},
      {"a trailing slash", report_head("/healthz/"), Reason::bad_path},
      {"upper case", report_head("/HEALTHZ"), Reason::bad_path},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\n\r\n", Reason::bad_method},
      {"OPTIONS", "OPTIONS /healthz HTTP/1.1\r\n\r\n", Reason::bad_method},
      {"a body", report_head("/healthz", "Content-Length: 1\r\n"), Reason::bad_request},
  };
  for (const Case& c : cases) {
    const Verdict v = judge_request(c.head, kPeer, trusted);
    EXPECT_EQ(v.refused.has_value(), c.refused.has_value()) << c.label;
    // The expectation above does not stop the loop on a mismatch, so both optionals are checked
    // before they are dereferenced.
    if (v.refused && c.refused) {
      EXPECT_EQ(reason_name(*v.refused), reason_name(*c.refused)) << c.label;
    }
    EXPECT_EQ(v.health, !c.refused) << c.label;
    EXPECT_TRUE(v.closes_after) << c.label;
    EXPECT_TRUE(v.report.site.empty()) << c.label;
  }
}

}  // namespace
}  // namespace venkoip::board
