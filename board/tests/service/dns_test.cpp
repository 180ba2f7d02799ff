// The board publishing its sites in DNS: the real venkoip-board with --dns-config, sending
// signed updates to a real authoritative server (knotd, started by the test on a loopback
// port), every outcome read back from the zone with kdig, and from the board's API, page and
// metrics. Reports come through a trusted proxy's X-Forwarded-For, so that each can carry the
// address the test means (IPv6 too).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../dns/knot_server.h"
#include "balancer.h"
#include "board_process.h"
#include "pg_database.h"
#include "raw_http.h"
#include "store_file.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kZone = "sites.example.net";
constexpr const char* kSecret = "5BO6hUgBqXoPIy/pNSkwL3I7+LWEsevLPCFO/6uRH4o=";
constexpr const char* kWrongSecret = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A key in BIND's form, as tsig-keygen prints it (what the board reads).
std::string BindKey(const std::string& secret) {
  return "key \"board-key\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + secret + "\";\n};\n";
}

// The zone's primary and the board's configuration for it.
struct Zone {
  explicit Zone(const std::string& settings = "", const std::vector<std::string>& only_names = {})
      : knot(kZone, "key:\n  - id: board-key\n    algorithm: hmac-sha256\n    secret: " +
                        std::string(kSecret) + "\n",
             only_names) {
    WriteText(dir.path() + "/dns.key", BindKey(kSecret));
    WriteText(config, "server: 127.0.0.1:" + std::to_string(knot.port()) + "\nzone: " + kZone +
                          ".\nkey_file: dns.key\n" + settings);
  }
  // The name's records of `type`, sorted, space-separated ("" for none).
  std::string Records(const std::string& label, const std::string& type) const {
    return knot.Lookup(label + "." + kZone, type);
  }
  bool WaitRecords(const std::string& label, const std::string& type, const std::string& want,
                   milliseconds limit = Scaled(seconds(30))) const {
    return WaitFor([&] { return Records(label, type) == want; }, limit);
  }

  TempDir dir;
  KnotServer knot;
  std::string config = dir.path() + "/dns.yml";
};

// A board on a SQLite file of its own that publishes in `zone`.
struct Board {
  explicit Board(const Zone& zone, std::vector<std::string> more = {}) : zone(zone) {
    options = {"--dns-config", zone.config, "--trusted-proxy", "127.0.0.1/32", "--sender-rate", "0"};
    options.insert(options.end(), more.begin(), more.end());
  }
  void Start() { process = std::make_unique<BoardProcess>(db, options, reports_port); }
  void Restart() {
    reports_port = process->reports_port();
    ASSERT_EQ(process->Terminate(), 0) << process->Stderr();
    Start();
  }
  // One report of `site` (as it stands in the query) from `address`; whether it was stored.
  bool Report(const std::string& site, const std::string& address, int interval = 1) const {
    const std::string request = "GET /ip/auto.php?siteID=" + site + "&interval=" +
                                std::to_string(interval) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + address +
                                "\r\nConnection: close\r\n\r\n";
    return Exchange(process->reports_port(), request, Scaled(seconds(10))).status == 200;
  }
  json Site(const std::string& key) const {
    const std::optional<std::string> body = BoardGet(process->board_port(), "/api/sites/" + key);
    return body ? json::parse(*body) : json();
  }
  std::string Metrics() const {
    return BoardGet(process->board_port(), "/metrics").value_or("");
  }
  // A sample of /metrics ("name{labels}" as printed); -1 when it is not there.
  long Metric(const std::string& sample) const {
    const std::string text = Metrics();
    const std::size_t at = text.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + sample.size() + 2);
  }
  long Updates() const {
    return Metric(std::string("venkoip_board_dns_updates_total{zone=\"") + kZone + ".\"}");
  }
  // The updates taken, once nothing is queued: a name shows its new records a moment before
  // the board has read the server's answer and counted it.
  long SettledUpdates() const {
    EXPECT_TRUE(WaitFor([&] { return Metric("venkoip_board_dns_pending") == 0; },
                        Scaled(seconds(30))));
    return Updates();
  }

  const Zone& zone;
  TempDir dir;
  std::string db = dir.path() + "/board.sqlite";
  std::vector<std::string> options;
  std::uint16_t reports_port = 0;
  std::unique_ptr<BoardProcess> process;
};

class Dns : public testing::Test {
 protected:
  void SetUp() override {
    if (!KnotServer::Installed()) GTEST_SKIP() << "no knotd and kdig (knot, knot-dnsutils)";
  }
};

TEST_F(Dns, TheNameHoldsTheSitesLatestAddressAndStateAndNothingIsSentForAReportThatChangesNothing) {
  Zone zone("txt: true\n");
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  board.Start();
  struct Step {
    const char* address;
    const char* a;
    const char* aaaa;
  };
  // A first report, another address, another family (the A goes in the same update).
  for (const Step& step : {Step{"192.0.2.1", "192.0.2.1", ""}, Step{"192.0.2.2", "192.0.2.2", ""},
                           Step{"2001:db8::7", "", "2001:db8::7"}}) {
    SCOPED_TRACE(step.address);
    ASSERT_TRUE(board.Report("Shop-Berlin", step.address));
    // One update sets both sets: once the name holds this step's, it holds nothing else.
    EXPECT_TRUE(WaitFor([&] {
      return zone.Records("shop-berlin", "A") == step.a &&
             zone.Records("shop-berlin", "AAAA") == step.aaaa;
    }, Scaled(seconds(30)))) << zone.Records("shop-berlin", "A") << board.process->Stderr();
    const std::string txt = zone.Records("shop-berlin", "TXT");
    EXPECT_EQ(txt.rfind("\"state=up last=20", 0), 0u) << txt;
  }
  json site = board.Site("Shop-Berlin");
  EXPECT_EQ(site["dns"]["name"], std::string("shop-berlin.") + kZone + ".") << site.dump();
  EXPECT_EQ(site["dns"]["published"], true);
  const std::string page = BoardGet(board.process->board_port(), "/sites/Shop-Berlin").value_or("");
  EXPECT_NE(page.find("shop-berlin.sites.example.net.</code> published"), std::string::npos);

  // The same address again changes nothing in the zone: once another site's first report is
  // published after it, the serial has moved by that one update only.
  const long serial = zone.knot.Serial();
  const long updates = board.SettledUpdates();
  ASSERT_TRUE(board.Report("Shop-Berlin", "2001:db8::7"));
  ASSERT_TRUE(board.Report("after", "192.0.2.9"));
  ASSERT_TRUE(zone.WaitRecords("after", "A", "192.0.2.9"));
  EXPECT_EQ(zone.knot.Serial(), serial + 1);
  EXPECT_EQ(board.SettledUpdates(), updates + 1);
}

TEST_F(Dns, TurningDnsOnPublishesEverySiteAndARestartSendsNothingThatIsInPlace) {
  Zone zone;
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  const std::vector<std::string> with_dns = board.options;
  board.options = {"--trusted-proxy", "127.0.0.1/32", "--sender-rate", "0"};
  board.Start();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(board.Report("old" + std::to_string(i), "192.0.2." + std::to_string(100 + i)));
  }
  board.options = with_dns;
  board.Restart();
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(zone.WaitRecords("old" + std::to_string(i), "A", "192.0.2." + std::to_string(100 + i)))
        << i << board.process->Stderr();
  }
  // Thirty names in one update (the default batch is far above it): one change of the zone.
  EXPECT_EQ(board.SettledUpdates(), 1);
  EXPECT_EQ(zone.knot.Serial(), 2);
  EXPECT_NE(board.process->Stderr().find("publishing 30 sites"), std::string::npos);

  // Started again with the same zone: nothing is queued, nothing sent.
  board.Restart();
  ASSERT_TRUE(board.Report("new", "192.0.2.200"));
  ASSERT_TRUE(zone.WaitRecords("new", "A", "192.0.2.200"));
  EXPECT_EQ(board.SettledUpdates(), 1);
  EXPECT_EQ(zone.knot.Serial(), 3);
}

TEST_F(Dns, AnIdentifierThatIsNoLabelPublishesNothingAndANameBelongsToTheSiteThatReportedFirst) {
  Zone zone;
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  board.Start();
  struct Refused {
    const char* query;  // as sent
    const char* key;    // the site key of the API
    const char* why;
  };
  const std::string long_id(64, 'a');
  const std::vector<Refused> refused = {
      {"../x", "..%2Fx", "a byte other than letters"},
      {long_id.c_str(), long_id.c_str(), "longer than 63 bytes"},
      {"a.b", "a.b", "a byte other than letters"},
      {"-x", "%2Dx", "begins or ends with '-'"},
      {"x_y", "x_y", "a byte other than letters"},
  };
  for (const Refused& row : refused) ASSERT_TRUE(board.Report(row.query, "192.0.2.66")) << row.query;
  ASSERT_TRUE(board.Report("Shop", "192.0.2.10"));
  ASSERT_TRUE(board.Report("shop", "192.0.2.11"));
  ASSERT_TRUE(board.Report("last", "192.0.2.12"));
  ASSERT_TRUE(zone.WaitRecords("last", "A", "192.0.2.12")) << board.process->Stderr();
  EXPECT_EQ(zone.Records("shop", "A"), "192.0.2.10");
  for (const char* name : {"x", "a.b", "-x", "b", "x_y", "x.sites.example.net..", "..x"}) {
    EXPECT_EQ(zone.Records(name, "A"), "") << name;
  }
  EXPECT_EQ(zone.Records(long_id.substr(0, 63), "A"), "");
  for (const Refused& row : refused) {
    const json site = board.Site(row.key);
    ASSERT_TRUE(site.is_object()) << row.key << " " << AllSites(board.process->board_port()).dump();
    const json dns = site["dns"];
    EXPECT_EQ(dns["published"], false) << row.query;
    EXPECT_NE(dns.value("note", "").find(row.why), std::string::npos) << dns.dump();
    EXPECT_FALSE(dns.contains("name")) << dns.dump();
  }
  EXPECT_EQ(board.Metric("venkoip_board_dns_unpublishable_sites"), 5);
  const json second = board.Site("shop")["dns"];
  EXPECT_EQ(second["published"], false);
  EXPECT_NE(second.value("note", "").find("belongs to \"Shop\""), std::string::npos) << second.dump();
  const json first = board.Site("Shop")["dns"];
  EXPECT_EQ(first["published"], true);
  EXPECT_NE(first.value("note", "").find("\"shop\" gives the same name"), std::string::npos)
      << first.dump();

  // Across a restart the name stays with the first site, whatever the second one reports.
  board.Restart();
  ASSERT_TRUE(board.Report("shop", "192.0.2.21"));
  ASSERT_TRUE(board.Report("Shop", "192.0.2.20"));
  EXPECT_TRUE(zone.WaitRecords("shop", "A", "192.0.2.20"));
  ASSERT_TRUE(board.Report("shop", "192.0.2.22"));
  ASSERT_TRUE(board.Report("last", "192.0.2.13"));
  ASSERT_TRUE(zone.WaitRecords("last", "A", "192.0.2.13"));
  EXPECT_EQ(zone.Records("shop", "A"), "192.0.2.20");
}

TEST_F(Dns, ADownSiteLosesItsAddressRecordsAndGetsThemBackWithItsNextReport) {
  Zone zone("when_down: remove\n");
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone, {"--grace", "0"});
  board.Start();
  ASSERT_TRUE(board.Report("kiosk", "192.0.2.30"));
  ASSERT_TRUE(zone.WaitRecords("kiosk", "A", "192.0.2.30"));
  board.reports_port = board.process->reports_port();
  ASSERT_EQ(board.process->Terminate(), 0);
  // Late since long enough that its down falls 8 s after the start, as judged by a board that
  // has no heartbeat to be re-armed from.
  Query(board.db, "DELETE FROM board_heartbeats; UPDATE sites SET state = 'late', last_report = " +
                      std::to_string(WallMs() - 112'000));
  board.Start();
  ASSERT_TRUE(WaitFor([&] { return board.Site("kiosk").value("state", "") == "down"; },
                      Scaled(seconds(40))));
  EXPECT_TRUE(zone.WaitRecords("kiosk", "A", "")) << board.process->Stderr();
  EXPECT_NE(board.Site("kiosk")["dns"].value("note", "").find("removed while the site is down"),
            std::string::npos);
  ASSERT_TRUE(board.Report("kiosk", "192.0.2.31"));
  EXPECT_TRUE(zone.WaitRecords("kiosk", "A", "192.0.2.31"));
}

TEST_F(Dns, AWrongKeyIsNeverTakenForSuccessAndTheRightOnePublishesWhatWaited) {
  Zone zone;
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  WriteText(zone.dir.path() + "/dns.key", BindKey(kWrongSecret));
  Board board(zone);
  board.Start();
  ASSERT_TRUE(board.Report("north", "192.0.2.40"));
  ASSERT_TRUE(board.Report("south", "192.0.2.41"));
  // Tried again with the back-off, failed each time; told once on stderr.
  ASSERT_TRUE(WaitFor([&] { return board.Metric("venkoip_board_dns_failures_total{rcode=\"BADSIG\"}") >= 2; },
                      Scaled(seconds(30))))
      << board.Metrics() << board.process->Stderr();
  const std::string log = board.process->Stderr();
  std::size_t told = 0;
  for (std::size_t at = log.find("was not taken"); at != std::string::npos;
       at = log.find("was not taken", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << log;
  EXPECT_EQ(board.Updates(), 0);
  EXPECT_EQ(board.Metric("venkoip_board_dns_pending"), 2);
  EXPECT_EQ(zone.Records("north", "A"), "");
  const json dns = board.Site("north")["dns"];
  EXPECT_EQ(dns["published"], false);
  EXPECT_NE(dns["last_error"].value("error", "").find("BADSIG"), std::string::npos) << dns.dump();
  const std::string page = BoardGet(board.process->board_port(), "/sites/north").value_or("");
  EXPECT_NE(page.find("last DNS error"), std::string::npos);

  WriteText(zone.dir.path() + "/dns.key", BindKey(kSecret));
  board.Restart();
  EXPECT_TRUE(zone.WaitRecords("north", "A", "192.0.2.40")) << board.process->Stderr();
  EXPECT_TRUE(zone.WaitRecords("south", "A", "192.0.2.41"));
  EXPECT_TRUE(WaitFor([&] { return board.Metric("venkoip_board_dns_pending") == 0; },
                      Scaled(seconds(10))));
}

TEST_F(Dns, EveryNameEndsAtItsLatestAddressAfterTheServerAndTheBoardWereAway) {
  Zone zone;
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  board.Start();
  for (const char* site : {"one", "two", "three"}) ASSERT_TRUE(board.Report(site, "192.0.2.50"));
  ASSERT_TRUE(zone.WaitRecords("three", "A", "192.0.2.50"));
  ASSERT_TRUE(zone.WaitRecords("one", "A", "192.0.2.50"));
  const long updates = board.SettledUpdates();

  // The server goes away; the sites move twice each while the board cannot send.
  zone.knot.Stop();
  for (const char* address : {"192.0.2.51", "192.0.2.52"}) {
    for (const char* site : {"one", "two", "three"}) ASSERT_TRUE(board.Report(site, address));
  }
  ASSERT_TRUE(WaitFor([&] { return board.Metric("venkoip_board_dns_failures_total{rcode=\"NETWORK\"}") >= 1; },
                      Scaled(seconds(20))))
      << board.Metrics();
  ASSERT_TRUE(zone.knot.Start()) << zone.knot.Log();
  for (const char* site : {"one", "two", "three"}) {
    EXPECT_TRUE(zone.WaitRecords(site, "A", "192.0.2.52", Scaled(seconds(60)))) << site;
  }
  // Six changes while away, one update once back: the queue holds sites, not changes.
  EXPECT_EQ(board.SettledUpdates(), updates + 1);
}

// A DNS server that takes connections and the update's bytes and never answers: the board's
// update is under way for as long as the test likes.
class SilentServer {
 public:
  explicit SilentServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  // Whether a connection brought some bytes within `limit`.
  bool WaitForBytes(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) accepted_.push_back(::accept(fd_, nullptr, nullptr));
      for (int fd : accepted_) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::vector<int> accepted_;
};

TEST_F(Dns, ABoardKilledWhileAnUpdateIsUnderWayLeavesEveryNameRightAfterItsRestart) {
  Zone zone;
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  board.Start();
  ASSERT_TRUE(board.Report("east", "192.0.2.60"));
  ASSERT_TRUE(zone.WaitRecords("east", "A", "192.0.2.60"));
  zone.knot.Stop();
  {
    SilentServer silent(zone.knot.port());
    ASSERT_TRUE(silent.listening());
    ASSERT_TRUE(board.Report("east", "192.0.2.61"));
    ASSERT_TRUE(board.Report("west", "192.0.2.62"));
    ASSERT_TRUE(silent.WaitForBytes(Scaled(seconds(20))));
    board.reports_port = board.process->reports_port();
    board.process->Kill();
  }
  ASSERT_TRUE(zone.knot.Start()) << zone.knot.Log();
  board.Start();
  EXPECT_TRUE(zone.WaitRecords("east", "A", "192.0.2.61")) << board.process->Stderr();
  EXPECT_TRUE(zone.WaitRecords("west", "A", "192.0.2.62"));
}

TEST_F(Dns, AFloodOfAddressFlipsEndsAtTheRightRecordInFewUpdates) {
  Zone zone;
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  board.Start();
  ASSERT_TRUE(board.Report("flip", "192.0.2.70"));
  ASSERT_TRUE(zone.WaitRecords("flip", "A", "192.0.2.70"));
  const long updates = board.SettledUpdates();
  // 1,000 reports of one identifier from two senders, in turn.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(board.Report("flip", i % 2 == 0 ? "192.0.2.71" : "192.0.2.72")) << i;
  }
  ASSERT_TRUE(board.Report("barrier", "192.0.2.79"));
  ASSERT_TRUE(zone.WaitRecords("barrier", "A", "192.0.2.79"));
  const json site = board.Site("flip");
  if (site.contains("conflict")) {
    // Two machines under one identifier: the name keeps the address from before, or the one
    // published before the conflict was found.
    const std::string held = zone.Records("flip", "A");
    EXPECT_TRUE(held == "192.0.2.70" || held == "192.0.2.71" || held == "192.0.2.72") << held;
    EXPECT_NE(site["dns"].value("note", "").find("before the conflict"), std::string::npos)
        << site.dump();
  } else {
    EXPECT_EQ(zone.Records("flip", "A"), "192.0.2.72");
  }
  EXPECT_LT(board.SettledUpdates() - updates, 100) << board.Metrics();
}

TEST_F(Dns, ANameTheServerRefusesDoesNotHoldBackTheOthersInItsUpdate) {
  // The key may update these names only: "blocked" is refused, and with it any update that
  // holds it.
  std::vector<std::string> allowed;
  for (int i = 0; i < 9; ++i) allowed.push_back("site" + std::to_string(i));
  Zone zone("", allowed);
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Board board(zone);
  board.Start();
  // Held back by nothing: the board queues them while the server is away, then sends them in
  // one batch that holds the refused name.
  zone.knot.Stop();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(board.Report("site" + std::to_string(i), "192.0.2.80"));
  ASSERT_TRUE(board.Report("blocked", "192.0.2.81"));
  for (int i = 4; i < 9; ++i) ASSERT_TRUE(board.Report("site" + std::to_string(i), "192.0.2.80"));
  ASSERT_TRUE(WaitFor([&] { return board.Metric("venkoip_board_dns_pending") == 10; },
                      Scaled(seconds(10))));
  ASSERT_TRUE(zone.knot.Start()) << zone.knot.Log();
  for (const std::string& name : allowed) {
    EXPECT_TRUE(zone.WaitRecords(name, "A", "192.0.2.80", Scaled(seconds(60)))) << name;
  }
  EXPECT_EQ(zone.Records("blocked", "A"), "");
  long refusals = 0;
  for (const char* rcode : {"BADKEY", "NOTAUTH", "REFUSED"}) {
    refusals += std::max(0L, board.Metric(std::string("venkoip_board_dns_failures_total{rcode=\"") +
                                          rcode + "\"}"));
  }
  EXPECT_GE(refusals, 1) << board.Metrics();
  EXPECT_TRUE(WaitFor([&] { return board.Metric("venkoip_board_dns_pending") == 1; },
                      Scaled(seconds(30))))
      << "the refused name alone stays queued: " << board.Metrics();
}

TEST_F(Dns, TwoBoardsOnOneDatabaseBehindABalancerLeaveEachNameAtItsLatestAddress) {
  const std::optional<std::string> cluster = TestClusterUri();
  if (!cluster) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  Zone zone("batch: 4\n");
  ASSERT_TRUE(zone.knot.ok()) << zone.knot.Log();
  Database database(*cluster, "dns");
  const std::vector<std::string> options = {"--dns-config", zone.config, "--trusted-proxy",
                                            "127.0.0.1/32", "--sender-rate", "0"};
  BoardProcess a(database.uri(), options);
  BoardProcess b(database.uri(), options);
  const std::uint16_t front = FreePort();
  Balancer balancer(zone.dir.path(),
                    "frontend reports\n    bind 127.0.0.1:" + std::to_string(front) +
                        "\n    default_backend boards\n\nbackend boards\n    balance roundrobin\n"
                        "    server a 127.0.0.1:" + std::to_string(a.reports_port()) +
                        " send-proxy-v2\n    server b 127.0.0.1:" + std::to_string(b.reports_port()) +
                        " send-proxy-v2\n");
  const std::map<std::string, std::string> up = {{"boards/a", "UP"}, {"boards/b", "UP"}};
  ASSERT_TRUE(WaitFor([&] { return balancer.ServerStatus() == up; }, Scaled(seconds(20))))
      << balancer.Admin("show stat") << balancer.Log();
  // One site moving through 20 addresses, each report to the other board than the one
  // before, with ten more sites between: whichever board sends, and whatever it read, the
  // name ends at the last.
  for (int i = 1; i <= 20; ++i) {
    const std::string from = "127.0.0." + std::to_string(100 + i);
    const std::string request = "GET /ip/auto.php?siteID=roam&interval=5 HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n";
    ASSERT_EQ(Exchange(front, request, Scaled(seconds(10)), from).status, 200) << from;
    if (i % 2 == 0) {
      const std::string other = "GET /ip/auto.php?siteID=site" + std::to_string(i) +
                                "&interval=5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ASSERT_EQ(Exchange(front, other, Scaled(seconds(10)), from).status, 200) << from;
    }
  }
  EXPECT_TRUE(zone.WaitRecords("roam", "A", "127.0.0.120", Scaled(seconds(60))))
      << zone.Records("roam", "A") << a.Stderr() << b.Stderr();
  for (int i = 2; i <= 20; i += 2) {
    EXPECT_TRUE(zone.WaitRecords("site" + std::to_string(i), "A", "127.0.0." + std::to_string(100 + i)));
  }
  EXPECT_TRUE(WaitFor([&] { return database.QueryInt("SELECT count(*) FROM dns_queue") == 0; },
                      Scaled(seconds(20))));
  // Still the last a while later: no board sends an older address after it.
  ASSERT_TRUE(Exchange(front, "GET /ip/auto.php?siteID=barrier&interval=5 HTTP/1.1\r\nHost: x\r\n"
                              "Connection: close\r\n\r\n", Scaled(seconds(10)), "127.0.0.99").status == 200);
  ASSERT_TRUE(zone.WaitRecords("barrier", "A", "127.0.0.99", Scaled(seconds(30))));
  EXPECT_EQ(zone.Records("roam", "A"), "127.0.0.120");
}

}  // namespace
}  // namespace venkoip::board::test
