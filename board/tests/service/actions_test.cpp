// The operator's actions on the running board: forget and silence observed through the API,
// the store and a command hook; who may act (admin, not read) and from where (not another
// origin, not a form without the page's token); a bulk forget of 10,000 junk sites.
//
// The board's database is seeded beside a stopped board through SQLite, as an operator's
// sqlite3 shell would, to place a site just before its deadline and to make 10,000 sites at
// once.
#include <gtest/gtest.h>

#include <crypt.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "raw_http.h"
#include "store_file.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting)) return "";
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

// A command hook that appends "EVENT SITE_KEY ACTOR COUNT" per event to `lines`.
std::string WriteHook(const TempDir& dir, const std::string& lines) {
  const std::string path = dir.path() + "/hook.sh";
  WriteText(path, "#!/bin/sh\necho \"$1 ${2:--} ${VENKOIP_ACTOR:--} ${VENKOIP_COUNT:--}\" >> '" +
                      lines + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

bool Reported(std::uint16_t port, const std::string& site) {
  return Exchange(port, ReportRequest(site, 1, true), Scaled(seconds(10))).status == 200;
}

// The board with a web configuration (one user) and an admin and a read token, all API
// calls made with a token through cpp-httplib.
struct Board {
  TempDir dir;
  std::string db = dir.path() + "/board.sqlite";
  std::string lines = dir.path() + "/hook.lines";
  std::string admin;
  std::string reader;
  std::unique_ptr<BoardProcess> process;

  Board() {
    WriteText(dir.path() + "/web.yml", "basic_auth_users:\n  alice: " + Bcrypt("pw") + "\n");
    admin = AddToken(dir, db, "ops", "admin");
    reader = AddToken(dir, db, "viewer", "read");
  }
  void Start(std::uint16_t reports_port = 0) {
    process = std::make_unique<BoardProcess>(
        db,
        std::vector<std::string>{"--web-config", dir.path() + "/web.yml", "--on-event",
                                 WriteHook(dir, lines), "--grace", "0", "--sender-rate", "0",
                                 "--new-sites-per-hour", "100000"},
        reports_port);
  }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", process->board_port());
    client.set_read_timeout(Scaled(seconds(60)));
    return client;
  }
  httplib::Result Post(const std::string& path, const json& body, const std::string& token,
                       httplib::Headers headers = {}) const {
    headers.emplace("Authorization", "Bearer " + token);
    return Client().Post(path, headers, body.dump(), "application/json");
  }
  json Get(const std::string& path) const {
    httplib::Result res = Client().Get(path, {{"Authorization", "Bearer " + admin}});
    return res && res->status == 200 ? json::parse(res->body) : json();
  }
  bool Delivered(const std::string& line) const {
    return ReadText(lines).find(line + "\n") != std::string::npos;
  }
};

TEST(Actions, SilenceHoldsDeliveriesAndForgetRemovesTheSite) {
  Board board;
  board.Start();
  ASSERT_TRUE(Reported(board.process->reports_port(), "quiet"));
  const std::uint16_t reports_port = board.process->reports_port();
  ASSERT_EQ(board.process->Terminate(), 0);
  // The site's deadline (interval 1 min, no grace) comes 8 s after the restart.
  QueryInt(board.db, "UPDATE sites SET last_report = " + std::to_string(WallMs() - 52'000));
  board.Start(reports_port);

  // Silenced for an hour: the late comes and is recorded, but not delivered.
  httplib::Result silenced = board.Post("/api/sites/quiet/silence",
                                        {{"until", "2099-01-01T00:00:00Z"}, {"reason", "upgrade"}},
                                        board.admin);
  ASSERT_TRUE(silenced) << httplib::to_string(silenced.error()) << board.process->Stderr();
  ASSERT_EQ(silenced->status, 200) << silenced->body;
  EXPECT_EQ(json::parse(silenced->body)["event"], "silence");
  json site = board.Get("/api/sites/quiet");
  EXPECT_EQ(site["silenced"], (json{{"until", "2099-01-01T00:00:00Z"}, {"reason", "upgrade"}}));
  ASSERT_TRUE(WaitFor([&] { return QueryInt(board.db, "SELECT count(*) FROM events WHERE kind = 'late'") == 1; },
                      Scaled(seconds(30))));
  EXPECT_EQ(board.Get("/api/sites/quiet")["state"], "late");
  ASSERT_TRUE(WaitFor([&] { return board.Delivered("silence quiet ops -"); }, Scaled(seconds(20))));
  // The outbox is empty once the silence event is taken: the late was never queued.
  ASSERT_TRUE(WaitFor([&] { return QueryInt(board.db, "SELECT count(*) FROM outbox") == 0; },
                      Scaled(seconds(20))));
  EXPECT_FALSE(board.Delivered("late quiet - -"));

  // Unsilenced, the site's next event reaches the hook.
  httplib::Result unsilenced = board.Post("/api/sites/quiet/unsilence", json::object(), board.admin);
  ASSERT_TRUE(unsilenced);
  ASSERT_EQ(unsilenced->status, 200) << unsilenced->body;
  EXPECT_FALSE(board.Get("/api/sites/quiet").contains("silenced"));
  ASSERT_TRUE(Reported(reports_port, "quiet"));
  EXPECT_TRUE(WaitFor([&] { return board.Delivered("up quiet - -"); }, Scaled(seconds(20))));
  EXPECT_TRUE(WaitFor([&] { return board.Delivered("unsilence quiet ops -"); }, Scaled(seconds(20))));

  // Forgotten: gone from the API and the store, announced on the board's stream.
  httplib::Result forgotten = board.Post("/api/sites/quiet/forget", json::object(), board.admin);
  ASSERT_TRUE(forgotten);
  ASSERT_EQ(forgotten->status, 200) << forgotten->body;
  EXPECT_EQ(board.Client().Get("/api/sites/quiet", {{"Authorization", "Bearer " + board.admin}})->status,
            404);
  EXPECT_EQ(board.Get("/api/sites")["sites"], json::array());
  EXPECT_EQ(QueryInt(board.db, "SELECT (SELECT count(*) FROM sites) + (SELECT count(*) FROM reports) + "
                          "(SELECT count(*) FROM addresses) + "
                          "(SELECT count(*) FROM events WHERE site_id = CAST('quiet' AS BLOB))"),
            0);
  EXPECT_TRUE(WaitFor([&] { return board.Delivered("forget quiet ops 1"); }, Scaled(seconds(20))));
  json stream = board.Get("/api/events");
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back()["event"], "forget");
  EXPECT_EQ(stream.back()["actor"], "ops");
  EXPECT_EQ(stream.back()["site"], "quiet");

  // It comes back only by reporting again, as a new site.
  ASSERT_TRUE(Reported(reports_port, "quiet"));
  EXPECT_EQ(board.Get("/api/sites/quiet")["reports"], 1);
}

TEST(Actions, OnlyAnAdminFromTheBoardsOwnOriginMayAct) {
  Board board;
  board.Start();
  ASSERT_TRUE(Reported(board.process->reports_port(), "kept/1"));
  const std::string port = std::to_string(board.process->board_port());
  // A key with an escaped slash, as the page links it.
  const std::string page = "/sites/kept%2F1";

  // The page's own form token for the admin, as the browser would get it.
  httplib::Result html = board.Client().Get(page, {{"Authorization", "Bearer " + board.admin}});
  ASSERT_TRUE(html);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(html->body, found, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
      << html->status << html->body;
  const std::string csrf = found[1];
  httplib::Result read_page = board.Client().Get(page, {{"Authorization", "Bearer " + board.reader}});
  EXPECT_EQ(read_page->body.find("csrf"), std::string::npos) << "a read caller got the forms";

  struct Case {
    const char* label;
    std::string token;
    httplib::Headers headers;
    std::string content_type;
    std::string body;
    int status;
  };
  const std::string form = "until=2099-01-01T00%3A00&reason=maintenance&csrf=";
  const Case cases[] = {
      {"read token", board.reader, {}, "application/json", R"({"until":"2099-01-01T00:00:00Z","reason":"x"})", 403},
      {"another origin", board.admin, {{"Origin", "http://evil.example"}}, "application/json",
       R"({"until":"2099-01-01T00:00:00Z","reason":"x"})", 403},
      {"a cross-site fetch", board.admin, {{"Sec-Fetch-Site", "cross-site"}}, "application/json",
       R"({"until":"2099-01-01T00:00:00Z","reason":"x"})", 403},
      {"a form without the token", board.admin, {{"Sec-Fetch-Site", "same-origin"}},
       "application/x-www-form-urlencoded", form, 403},
      {"a form with a wrong token", board.admin, {{"Sec-Fetch-Site", "same-origin"}},
       "application/x-www-form-urlencoded", form + std::string(64, '0'), 403},
      {"a form saying nothing of its origin", board.admin, {}, "application/x-www-form-urlencoded",
       form + csrf, 403},
      {"a form from another site with the token", board.admin, {{"Origin", "http://evil.example"}},
       "application/x-www-form-urlencoded", form + csrf, 403},
      {"plain text", board.admin, {}, "text/plain", "until=2099", 403},
      {"the page's form", board.admin, {{"Sec-Fetch-Site", "same-origin"}},
       "application/x-www-form-urlencoded", form + csrf, 303},
      {"the page's form, Origin only", board.admin, {{"Origin", "http://127.0.0.1:" + port}},
       "application/x-www-form-urlencoded", form + csrf, 303},
      {"an admin token with JSON", board.admin, {}, "application/json",
       R"({"until":"2099-01-01T00:00:00Z","reason":"x"})", 200},
      {"a time gone by", board.admin, {}, "application/json",
       R"({"until":"2001-01-01T00:00:00Z","reason":"x"})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    httplib::Headers headers = c.headers;
    headers.emplace("Authorization", "Bearer " + c.token);
    httplib::Result res = board.Client().Post("/api/sites/kept%2F1/silence", headers, c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Back to the site's page (the client library hands the Location over decoded).
    if (c.status == 303) {
      EXPECT_EQ(res->get_header_value("Location"), "/sites/kept/1");
    }
  }
  // A GET never acts.
  EXPECT_NE(board.Client().Get("/api/sites/kept%2F1/forget", {{"Authorization", "Bearer " + board.admin}})->status,
            200);
  EXPECT_EQ(QueryInt(board.db, "SELECT count(*) FROM events WHERE kind = 'silence'"), 3);
  EXPECT_EQ(QueryInt(board.db, "SELECT count(*) FROM sites"), 1);
}

TEST(Actions, BulkForgetOfTenThousandJunkSites) {
  Board board;
  board.Start();
  ASSERT_TRUE(Reported(board.process->reports_port(), "real"));
  ASSERT_EQ(board.process->Terminate(), 0);
  const std::string now = std::to_string(WallMs());
  const std::string old = std::to_string(WallMs() - 40LL * 86'400'000);
  QueryInt(board.db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO sites(id, first_seen, last_report, address, interval_min, reports, state, "
      "announced_address, announced_interval) SELECT CAST('junk-' || i AS BLOB), " + now + ", " +
          now + ", '198.51.100.7', 60, 1, 'up', '198.51.100.7', 60 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
      "INSERT INTO sites(id, first_seen, last_report, address, interval_min, reports, state, "
      "announced_address, announced_interval) SELECT CAST('old-' || i AS BLOB), " + old + ", " +
          old + ", '198.51.100.8', 60, 1, 'down', '198.51.100.8', 60 FROM n;");
  board.Start();

  const auto start = std::chrono::steady_clock::now();
  httplib::Result junk = board.Post("/api/forget", {{"pattern", "junk-*"}}, board.admin);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(junk);
  ASSERT_EQ(junk->status, 200) << junk->body;
  EXPECT_EQ(json::parse(junk->body)["count"], 10000);
  EXPECT_LT(took, Scaled(seconds(10)));
  EXPECT_EQ(QueryInt(board.db, "SELECT count(*) FROM sites"), 4);

  httplib::Result silent = board.Post("/api/forget", {{"silent_days", 30}}, board.admin);
  ASSERT_TRUE(silent);
  EXPECT_EQ(json::parse(silent->body)["count"], 3);
  json sites = board.Get("/api/sites")["sites"];
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0]["site"], "real");
  EXPECT_TRUE(WaitFor([&] { return board.Delivered("forget - ops 10000") && board.Delivered("forget - ops 3"); },
                      Scaled(seconds(20))));
  EXPECT_EQ(board.Post("/api/forget", json::object(), board.admin)->status, 400);
}

// A site that is down when its silence ends, by its time or by an operator, is announced
// then: the hooks heard nothing of it while it was silenced.
TEST(Actions, ASiteStillDownWhenItsSilenceEndsIsAnnounced) {
  Board board;
  board.Start();
  ASSERT_TRUE(Reported(board.process->reports_port(), "timed"));
  ASSERT_TRUE(Reported(board.process->reports_port(), "ended"));
  ASSERT_EQ(board.process->Terminate(), 0);
  // Both went down long ago, silenced: one until a few seconds from now, one for an hour.
  const std::int64_t now = WallMs();
  QueryInt(board.db, "UPDATE sites SET state = 'down', last_report = " + std::to_string(now - 3'600'000) +
                         ", silence_reason = CAST('maintenance' AS BLOB), silenced_until = CASE id "
                         "WHEN CAST('timed' AS BLOB) THEN " + std::to_string(now + 4'000) +
                         " ELSE " + std::to_string(now + 3'600'000) + " END");
  board.Start();
  EXPECT_TRUE(WaitFor([&] { return board.Delivered("down timed - -"); }, Scaled(seconds(30))))
      << ReadText(board.lines);
  EXPECT_EQ(board.Get("/api/sites/timed").value("silenced", json()).is_null(), true)
      << board.Get("/api/sites/timed").dump();
  EXPECT_FALSE(board.Delivered("down ended - -"));
  httplib::Result unsilenced = board.Post("/api/sites/ended/unsilence", json::object(), board.admin);
  ASSERT_TRUE(unsilenced);
  EXPECT_EQ(unsilenced->status, 200) << unsilenced->body;
  EXPECT_TRUE(WaitFor([&] { return board.Delivered("down ended - -") && board.Delivered("unsilence ended ops -"); },
                      Scaled(seconds(20))))
      << ReadText(board.lines);
}

// Numbers that an action takes are checked before the writer sees them: -1 day would forget
// every site, and 2^63 - 1 days overflows the cut.
TEST(Actions, ForgetTakesOnlyADayCountWithinItsRange) {
  Board board;
  board.Start();
  ASSERT_TRUE(Reported(board.process->reports_port(), "kept"));
  const char* bodies[] = {
      R"({"silent_days":-1})",
      R"({"silent_days":0})",
      R"({"silent_days":36501})",
      R"({"silent_days":9223372036854775807})",
      R"({"silent_days":18446744073709551615})",
      R"({"silent_days":-9223372036854775808,"pattern":"*"})",
      R"({"silent_days":1.5,"pattern":"*"})",
      R"({"silent_days":"-1","pattern":"*"})",
      R"({"silent_days":null,"pattern":"*"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    httplib::Result res = board.Post("/api/forget", json::parse(body), board.admin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body).value("error", ""), "silent_days must be a whole number from 1 to 36500");
  }
  EXPECT_EQ(board.Get("/api/sites")["sites"].size(), 1u);
  httplib::Result longest = board.Post("/api/forget", {{"silent_days", 36500}}, board.admin);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->status, 200) << longest->body;
  // It took no site, so it changed nothing and is no event: the answer has no id.
  EXPECT_EQ(json::parse(longest->body), json({{"event", "forget"}, {"count", 0}}));
  EXPECT_EQ(board.Get("/api/sites")["sites"].size(), 1u);

  // A dry run says how many a selection takes, and takes none.
  httplib::Result counted = board.Post("/api/forget", {{"pattern", "*"}, {"dry_run", true}}, board.admin);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->status, 200) << counted->body;
  EXPECT_EQ(json::parse(counted->body), json({{"dry_run", true}, {"count", 1}}));
  EXPECT_EQ(board.Get("/api/sites")["sites"].size(), 1u);
  httplib::Result unclear = board.Post("/api/forget", {{"pattern", "*"}, {"dry_run", "yes"}}, board.admin);
  ASSERT_TRUE(unclear);
  EXPECT_EQ(unclear->status, 400);
  EXPECT_EQ(board.Get("/api/sites")["sites"].size(), 1u);
  // Neither the selection that took none, the dry run nor the refusals were events.
  EXPECT_EQ(QueryInt(board.db, "SELECT count(*) FROM events WHERE kind = 'forget'"), 0);
}

TEST(Actions, EveryIdentifierRoundTripsThroughEveryRouteAndLink) {
  Board board;
  board.Start();
  struct Id {
    const char* sent;  // as the service sends it: only bytes it cannot send are escaped
    std::string id;
    const char* key;
  };
  const Id ids[] = {
      {".", ".", "~."},
      {"..", "..", "~.."},
      {"a/b", "a/b", "a%2Fb"},
      {"a%2Fb", "a%2Fb", "a%252Fb"},  // sent differently from "a/b": another site
      {"-rf", "-rf", "%2Drf"},  // never a key that reads as an option
      {"line%0Abreak", "line\nbreak", "line%0Abreak"},
      {"Site", "Site", "Site"},
      {"site", "site", "site"},
      {"x?y=1&z", "x?y=1&z", "x%3Fy%3D1%26z"},
      {"caf%C3%A9", "caf\xC3\xA9", "caf%C3%A9"},
  };
  for (const Id& id : ids) ASSERT_TRUE(Reported(board.process->reports_port(), id.sent)) << id.sent;

  json listed = json::object();
  const json sites = board.Get("/api/sites?limit=1000")["sites"];
  for (const json& site : sites) listed[site["site_key"]] = site["site"];
  json expected = json::object();
  for (const Id& id : ids) expected[id.key] = id.id;
  EXPECT_EQ(listed, expected);

  httplib::Result list = board.Client().Get("/", {{"Authorization", "Bearer " + board.admin}});
  ASSERT_TRUE(list);
  for (const Id& id : ids) {
    SCOPED_TRACE(id.key);
    const std::string key = id.key;
    EXPECT_NE(list->body.find("href=\"/sites/" + key + "\""), std::string::npos);
    EXPECT_EQ(board.Get("/api/sites/" + key)["site"], id.id);
    httplib::Result page = board.Client().Get("/sites/" + key, {{"Authorization", "Bearer " + board.admin}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<dd><code>" + key + "</code></dd>"), std::string::npos);
    EXPECT_NE(page->body.find("action=\"/api/sites/" + key + "/silence\""), std::string::npos);

    httplib::Result silenced = board.Post("/api/sites/" + key + "/silence",
                                          {{"until", "2099-01-01T00:00:00Z"}, {"reason", key}}, board.admin);
    ASSERT_TRUE(silenced);
    EXPECT_EQ(silenced->status, 200) << silenced->body;
    EXPECT_EQ(board.Get("/api/sites/" + key)["silenced"]["reason"], key);
    EXPECT_EQ(board.Post("/api/sites/" + key + "/unsilence", json::object(), board.admin)->status, 200);
    EXPECT_FALSE(board.Get("/api/sites/" + key).contains("silenced"));
  }
  // Forgetting one of two identifiers that differ only as sent leaves the other.
  EXPECT_EQ(board.Post("/api/sites/a%2Fb/forget", json::object(), board.admin)->status, 200);
  EXPECT_EQ(board.Client().Get("/api/sites/a%2Fb", {{"Authorization", "Bearer " + board.admin}})->status, 404);
  EXPECT_EQ(board.Get("/api/sites/a%252Fb")["site"], "a%2Fb");
  EXPECT_EQ(board.Get("/api/sites?limit=1000")["total"], std::size(ids) - 1);
}

}  // namespace
}  // namespace venkoip::board::test
