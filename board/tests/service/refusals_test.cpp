// Every reason a report is refused for: the status and reason on the wire, the connection
// ended, the count in /metrics, and nothing of it on the board.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// `fields` holds whole header lines, each with its own \r\n. The last \r\n here is the blank line
// that ends the head, so text a caller appends becomes the body.
std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// One board serves every step, so their order matters: the sites and quota used up by one step
// decide why a later one is refused.
TEST(Refusals, EachReasonIsAnsweredCountedAndKeptOut) {
  TempDir dir;
  // Trusted proxy 127.0.0.2; at most 6 sites, 3 new ones per address per hour; heads
  // within a second.
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--trusted-proxy", "127.0.0.2", "--max-sites", "6", "--new-sites-per-hour",
                      "3", "--head-timeout", "1"});
  const auto port = board.reports_port();
  // Must stay longer than the one-second head timeout, or the unfinished request would give up
  // with status 0 before its 408 arrives.
  const auto wait = Scaled(seconds(10));
  std::map<std::string, long> expected;

  struct Case {
    std::string request;
    std::string from;
    int status;
    std::string reason;
  };
  const std::string report = "/ip/auto.php?siteID=x&interval=1";
  // Two reasons appear twice, so bad_request and bad_interval are expected to count 2. 2147483648
  // is one past the largest signed 32-bit value. The last request has no blank line, so its head
  // never completes and only the timeout can answer it.
  const Case cases[] = {
      {"garbage\r\n\r\n", "127.0.0.1", 400, "bad_request"},
      {Get(report, "Content-Length: 4\r\n") + "body", "127.0.0.1", 400, "bad_request"},
      {"POST " + report + " HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1", 405, "bad_method"},
      {Get("/index.html"), "127.0.0.1", 404, "bad_path"},
      {Get("/ip/auto.php?interval=5"), "127.0.0.1", 400, "bad_site"},
      {Get("/ip/auto.php?siteID=x&interval=0"), "127.0.0.1", 400, "bad_interval"},
      {Get("/ip/auto.php?siteID=x&interval=2147483648"), "127.0.0.1", 400, "bad_interval"},
      {Get("/ip/auto.php?siteID=" + std::string(257, 'y') + "&interval=1"), "127.0.0.1", 414, "too_long"},
      {Get(report, "X-Filler: " + std::string(9000, 'f') + "\r\n"), "127.0.0.1", 431, "head_too_large"},
      {Get(report, "X-Forwarded-For: nobody\r\n"), "127.0.0.2", 400, "bad_forwarded"},
      {"GET " + report + " HTTP/1.1\r\nHost: slow", "127.0.0.1", 408, "head_timeout"},
  };
  for (const Case& c : cases) {
    Connection connection(port, c.from);
    ASSERT_TRUE(connection.Send(c.request));
    Answer answer = connection.Read(wait);
    EXPECT_EQ(answer.status, c.status) << c.reason;
    // The colon is part of the match, so a longer reason that merely begins with this one fails.
    EXPECT_EQ(answer.body.substr(0, c.reason.size() + 1), c.reason + ":") << answer.body;
    EXPECT_TRUE(answer.closed) << c.reason;
    EXPECT_TRUE(connection.WaitClosed(wait)) << c.reason;
    ++expected[c.reason];
  }

  // New sites: three per address, then 429; the address's existing sites still report.
  for (const char* site : {"r1", "r2", "r3"}) {
    EXPECT_EQ(Exchange(port, ReportRequest(site, 1), wait, "127.0.0.3").status, 200) << site;
  }
  // Only three of the six places are taken, so this refusal comes from the address's quota and not
  // from a full table.
  Answer limited = Exchange(port, ReportRequest("r4", 1), wait, "127.0.0.3");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body.substr(0, 13), "rate_limited:");
  ++expected["rate_limited"];
  EXPECT_EQ(Exchange(port, ReportRequest("r1", 1), wait, "127.0.0.3").status, 200);

  // The table is full at six sites: a new one is refused, the known ones report.
  for (const char* site : {"s1", "s2", "s3"}) {
    EXPECT_EQ(Exchange(port, ReportRequest(site, 1), wait, "127.0.0.4").status, 200) << site;
  }
  Answer full = Exchange(port, ReportRequest("t1", 1), wait, "127.0.0.5");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body.substr(0, 15), "too_many_sites:");
  ++expected["too_many_sites"];
  EXPECT_EQ(Exchange(port, ReportRequest("s1", 1), wait, "127.0.0.5").status, 200);

  // X-Forwarded-For names the sender only through the trusted proxy.
  EXPECT_EQ(Exchange(port, Get("/ip/auto.php?siteID=r2&interval=1", "X-Forwarded-For: 198.51.100.7\r\n"),
                     wait, "127.0.0.2").status, 200);
  EXPECT_EQ(Exchange(port, Get("/ip/auto.php?siteID=r3&interval=1", "X-Forwarded-For: 198.51.100.8\r\n"),
                     wait, "127.0.0.6").status, 200);

  auto metrics = BoardGet(board.board_port(), "/metrics");
  ASSERT_TRUE(metrics);
  for (const auto& [reason, count] : expected) EXPECT_EQ(Rejected(*metrics, reason), count) << reason;
  // Refused reports are not counted: 3 (r1 to r3) + 1 (r1) + 3 (s1 to s3) + 1 (s1) + 2 (r2, r3) =
  // 10.
  EXPECT_NE(metrics->find("venkoip_board_reports_total 10\n"), std::string::npos) << *metrics;

  auto sites = AllSites(board.board_port());
  std::map<std::string, std::string> address_of;
  for (const json& site : sites) address_of[site["site"]] = site["address"];
  // Comparing the whole map also shows that x, r4 and t1 left no site behind.
  EXPECT_EQ(address_of, (std::map<std::string, std::string>{{"r1", "127.0.0.3"},
                                                            {"r2", "198.51.100.7"},
                                                            {"r3", "127.0.0.6"},
                                                            {"s1", "127.0.0.5"},
                                                            {"s2", "127.0.0.4"},
                                                            {"s3", "127.0.0.4"}}));
}

}  // namespace
}  // namespace venkoip::board::test
