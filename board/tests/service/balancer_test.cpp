// The board behind a load balancer: Debian's haproxy, started by the test on loopback with
// a configuration of its own, relays reports to a real board with the PROXY protocol
// (version 1 and version 2) and checks the board's health path. The board must record the
// client's address, not the balancer's; a PROXY header from anyone else is refused and
// counted; the health path is answered and never counted, however often it is asked, and
// it answers 503 (the balancer then leaving the board out) while the store cannot commit.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "balancer.h"
#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One frontend on 127.0.0.1:@FRONT@; reports whose siteID begins with "text" go to the
// board with a version 1 header, all others with version 2. Both backends check the
// board's health path (their checks carry the PROXY header too).
constexpr const char* kConfig = R"(frontend reports
    bind 127.0.0.1:@FRONT@
    use_backend text if { urlp(siteID) -m beg text }
    default_backend binary

backend text
    server board 127.0.0.1:@BOARD@ send-proxy

backend binary
    server board 127.0.0.1:@BOARD@ send-proxy-v2
)";

// kConfig for the balancer's port `front` and the board's reports port.
std::string Config(std::uint16_t front, std::uint16_t board) {
  return Replace(Replace(kConfig, "@FRONT@", std::to_string(front)), "@BOARD@",
                 std::to_string(board));
}

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// A version 2 header for TCP over IPv4 from `source` (four bytes) to 127.0.0.1:80, with
// one unique-id field after the addresses; `command` 0x21 PROXY, 0x20 LOCAL.
std::string V2Header(int command, std::initializer_list<int> source) {
  const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  const std::string block = Bytes(source) + Bytes({127, 0, 0, 1}) + Bytes({0x9C, 0x40, 0, 80}) +
                            Bytes({0x05, 0, 3}) + "u-1";
  return signature + Bytes({command, 0x11, 0, static_cast<int>(block.size())}) + block;
}

std::string ReportOf(const std::string& site, const std::string& fields = "") {
  return "GET /ip/auto.php?siteID=" + site + "&interval=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         fields + "Connection: close\r\n\r\n";
}

std::string AddressOf(std::uint16_t board_port, const std::string& site) {
  const std::optional<std::string> body = BoardGet(board_port, "/api/sites/" + site);
  if (!body) return "(no site " + site + ")";
  return json::parse(*body).value("address", "(no address)");
}

TEST(Balancer, ReportsThroughItKeepTheClientsAddressAndOnlyTrustedHeadersCount) {
  TempDir dir;
  // The balancer is trusted; one report per second per sender (a burst of 10), which the
  // health checks, several a second from the balancer's address, must not be held to.
  BoardProcess board(dir.path() + "/board.sqlite",
                     {"--trusted-proxy", "127.0.0.1/32", "--head-timeout", "1", "--sender-rate",
                      "1"});
  const auto wait = Scaled(seconds(10));
  const std::uint16_t front = FreePort();
  Balancer balancer(dir.path(), Config(front, board.reports_port()));
  const std::map<std::string, std::string> up = {{"binary/board", "UP"}, {"text/board", "UP"}};
  ASSERT_TRUE(WaitFor([&] { return balancer.ServerStatus() == up; }, Scaled(seconds(20))))
      << "haproxy's checks of /healthz: " << balancer.Admin("show stat") << balancer.Log();

  // Through the balancer from 127.0.0.2: once with each header version.
  for (const std::string site : {"textsite", "binarysite"}) {
    const Answer answer = Exchange(front, ReportOf(site), wait, "127.0.0.2");
    EXPECT_EQ(answer.status, 200) << site << ": " << answer.head << answer.body;
    EXPECT_EQ(AddressOf(board.board_port(), site), "127.0.0.2") << site;
  }

  // Straight to the board.
  struct Direct {
    std::string label;
    std::string from;
    std::string bytes;
    int status;
    std::string reason;   // the refusal's, or empty
    std::string address;  // the site's address when accepted
  };
  const Direct cases[] = {
      {"trusted, no header", "127.0.0.1", ReportOf("plain"), 200, "", "127.0.0.1"},
      {"trusted, no header, forwarded", "127.0.0.1",
       ReportOf("forwarded", "X-Forwarded-For: 198.51.100.4\r\n"), 200, "", "198.51.100.4"},
      {"trusted, v1", "127.0.0.1", "PROXY TCP4 198.51.100.5 127.0.0.1 40000 80\r\n" + ReportOf("vone"),
       200, "", "198.51.100.5"},
      {"trusted, v1 TCP6", "127.0.0.1",
       "PROXY TCP6 2001:db8::5 ::1 40000 80\r\n" + ReportOf("vsix"), 200, "", "2001:db8::5"},
      {"trusted, v2 with a field", "127.0.0.1", V2Header(0x21, {203, 0, 113, 5}) + ReportOf("vtwo"),
       200, "", "203.0.113.5"},
      {"trusted, v2 LOCAL", "127.0.0.1", V2Header(0x20, {203, 0, 113, 6}) + ReportOf("local"),
       200, "", "127.0.0.1"},
      {"trusted, v1 UNKNOWN", "127.0.0.1", "PROXY UNKNOWN\r\n" + ReportOf("unknown"), 200, "",
       "127.0.0.1"},
      // The header's client is judged as if it had connected: it is not trusted, so its
      // X-Forwarded-For is not believed.
      {"trusted, v1, then a forwarded field", "127.0.0.1",
       "PROXY TCP4 198.51.100.7 127.0.0.1 40000 80\r\n" +
           ReportOf("chained", "X-Forwarded-For: 192.0.2.99\r\n"),
       200, "", "198.51.100.7"},
      {"untrusted, v1", "127.0.0.3",
       "PROXY TCP4 198.51.100.9 127.0.0.1 40000 80\r\n" + ReportOf("spoofone"), 403,
       "untrusted_proxy", ""},
      {"untrusted, v2", "127.0.0.3", V2Header(0x21, {198, 51, 100, 9}) + ReportOf("spooftwo"),
       403, "untrusted_proxy", ""},
      {"trusted, malformed v1", "127.0.0.1", "PROXY TCP4 198.51.100.9\r\n" + ReportOf("badone"),
       400, "bad_proxy", ""},
      {"trusted, v2 too long", "127.0.0.1",
       std::string("\r\n\r\n\0\r\nQUIT\n", 12) + Bytes({0x21, 0x11, 0x7F, 0xFF}), 400,
       "bad_proxy", ""},
      {"trusted, header never ends", "127.0.0.1", "PROXY TCP4 198.51.100.9 ", 408,
       "head_timeout", ""},
  };
  std::map<std::string, long> refused;
  std::size_t sites = 2;
  for (const Direct& c : cases) {
    Connection connection(board.reports_port(), c.from);
    ASSERT_TRUE(connection.Send(c.bytes)) << c.label;
    const Answer answer = connection.Read(wait);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.head << answer.body;
    if (c.reason.empty()) {
      ++sites;
      continue;
    }
    EXPECT_EQ(answer.body.substr(0, c.reason.size() + 1), c.reason + ":") << c.label;
    EXPECT_TRUE(connection.WaitClosed(wait)) << c.label;
    ++refused[c.reason];
  }
  for (const Direct& c : cases) {
    if (!c.address.empty()) {
      const std::string site = c.bytes.substr(c.bytes.find("siteID=") + 7);
      EXPECT_EQ(AddressOf(board.board_port(), site.substr(0, site.find('&'))), c.address)
          << c.label;
    }
  }

  // The health path straight, from one new address, more often than its sender rate
  // allows reports: each answered "ok", each on its own connection.
  for (int i = 0; i < 25; ++i) {
    Connection connection(board.reports_port(), "127.0.0.4");
    ASSERT_TRUE(connection.Send("GET /healthz HTTP/1.1\r\nHost: board\r\n\r\n"));
    const Answer answer = connection.Read(wait);
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.head << answer.body;
    EXPECT_EQ(answer.body, "ok\n");
    EXPECT_TRUE(answer.closed);
  }
  // A report from that address is still its first: the checks took nothing from its rate.
  EXPECT_EQ(Exchange(board.reports_port(), ReportOf("afterchecks"), wait, "127.0.0.4").status, 200);
  ++sites;

  // Every refusal counted once under its reason, nothing else refused (the balancer's
  // checks, dozens by now, included), every report stored, no check a site.
  const std::optional<std::string> metrics = BoardGet(board.board_port(), "/metrics");
  ASSERT_TRUE(metrics);
  for (const std::string reason :
       {"untrusted_proxy", "bad_proxy", "head_timeout", "too_fast", "bad_path", "bad_request",
        "bad_method", "rate_limited"}) {
    EXPECT_EQ(Rejected(*metrics, reason), refused[reason]) << reason;
  }
  EXPECT_NE(metrics->find("venkoip_board_reports_total " + std::to_string(sites) + "\n"),
            std::string::npos)
      << *metrics;
  EXPECT_EQ(AllSites(board.board_port()).size(), sites);
  EXPECT_EQ(balancer.ServerStatus(), up) << balancer.Log();

  // Stopped by its pid, within the bound, and gone.
  const pid_t pid = balancer.pid();
  const int status = balancer.Stop();
  EXPECT_NE(status, -1) << "haproxy had to be killed";
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(board.Terminate(), 0);
}

// The health path follows the store: while another process holds the database's write lock
// the board's commits fail (after SQLite's busy wait), a report is answered 503, the check
// answers 503 and the balancer takes the board out; once the lock is gone the next commit
// succeeds and the board is back, for the balancer too.
TEST(Balancer, TheHealthCheckFollowsTheStore) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  BoardProcess board(db, {"--trusted-proxy", "127.0.0.1/32"});
  const auto wait = Scaled(seconds(20));
  const std::uint16_t front = FreePort();
  Balancer balancer(dir.path(), Config(front, board.reports_port()));
  const std::map<std::string, std::string> up = {{"binary/board", "UP"}, {"text/board", "UP"}};
  const std::map<std::string, std::string> down = {{"binary/board", "DOWN"},
                                                   {"text/board", "DOWN"}};
  ASSERT_TRUE(WaitFor([&] { return balancer.ServerStatus() == up; }, wait)) << balancer.Log();
  auto health = [&] {
    return Exchange(board.reports_port(), "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n", wait);
  };

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(holder);
  const Answer refused = Exchange(board.reports_port(), ReportOf("held"), wait);
  EXPECT_EQ(refused.status, 503) << refused.head << refused.body;
  const Answer failing = health();
  EXPECT_EQ(failing.status, 503) << failing.head << failing.body;
  EXPECT_EQ(failing.body.substr(0, 13), "store_failed:") << failing.body;
  EXPECT_TRUE(WaitFor([&] { return balancer.ServerStatus() == down; }, wait))
      << balancer.Admin("show stat");

  EXPECT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  const Answer stored = Exchange(board.reports_port(), ReportOf("held"), wait);
  EXPECT_EQ(stored.status, 200) << stored.head << stored.body;
  const Answer healthy = health();
  EXPECT_EQ(healthy.status, 200) << healthy.head << healthy.body;
  EXPECT_EQ(healthy.body, "ok\n");
  EXPECT_TRUE(WaitFor([&] { return balancer.ServerStatus() == up; }, wait))
      << balancer.Admin("show stat");
  const Answer through = Exchange(front, ReportOf("after"), wait, "127.0.0.2");
  EXPECT_EQ(through.status, 200) << through.head << through.body;
  EXPECT_EQ(AddressOf(board.board_port(), "after"), "127.0.0.2");

  // The checks, failing or not, were never refusals; the one report the store could not
  // keep is counted as such.
  const std::optional<std::string> metrics = BoardGet(board.board_port(), "/metrics");
  ASSERT_TRUE(metrics);
  std::istringstream lines(*metrics);
  int reasons = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("venkoip_board_reports_rejected_total{", 0) != 0) continue;
    ++reasons;
    const bool held = line.find("reason=\"store_failed\"") != std::string::npos;
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), held ? "1" : "0") << line;
  }
  EXPECT_GE(reasons, 14) << *metrics;
  EXPECT_NE(balancer.Stop(), -1) << "haproxy had to be killed";
  EXPECT_EQ(board.Terminate(), 0);
}

// The operator's example configuration is one haproxy accepts as it stands.
TEST(Balancer, TheOperatorsExampleConfigurationIsValid) {
  TempDir dir;
  const RunResult checked = RunCommand(
      {"haproxy", "-c", "-f", std::string(VENKOIP_SOURCE_DIR) + "/packaging/board/haproxy.cfg.example"},
      dir.path() + "/check.log", Scaled(seconds(20)));
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_NE(checked.output.find("Configuration file is valid"), std::string::npos)
      << checked.output;
}

}  // namespace
}  // namespace venkoip::board::test
