// Access to the board listener on the real binary: it refuses to start off loopback without
// a web configuration with TLS, or with a wrong one; with one it speaks TLS and answers only
// a user's password or a token, and only for the Host names it knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <crypt.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using std::chrono::seconds;

void WriteText(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

// A bcrypt hash from the same libcrypt the board checks with (cost 4: quick).
std::string Bcrypt(const std::string& password, int cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) return "";
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

// A self-signed certificate for localhost and 127.0.0.1 (dir/NAME.crt, dir/NAME.key), made
// by the openssl program.
void MakeCertificate(const std::string& dir, const std::string& name = "board") {
  const std::string command =
      "timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      dir + "/" + name + ".key -out " + dir + "/" + name + ".crt 2>" + dir + "/openssl.log";
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl req failed; see " << dir << "/openssl.log";
}

// Off loopback the board needs a web configuration with TLS; a web configuration that is
// wrong stops it anywhere.
TEST(Access, RefusesToStartAndSaysWhy) {
  TempDir dir;
  const std::string d = dir.path();
  MakeCertificate(d, "board");
  MakeCertificate(d, "other");
  WriteText(d + "/users-only.yml", "basic_auth_users:\n  alice: " + Bcrypt("x") + "\n");
  WriteText(d + "/not-pem.yml", "tls_server_config:\n  cert_file: not-pem.yml\n  key_file: board.key\n");
  WriteText(d + "/foreign-key.yml", "tls_server_config:\n  cert_file: board.crt\n  key_file: other.key\n");
  struct Case {
    const char* label;
    const char* board;  // the listener's address
    std::vector<std::string> options;
    std::string mentions;
  };
  const Case cases[] = {
      {"off loopback, no web config", "0.0.0.0", {}, "without --web-config"},
      {"off loopback, a web config without TLS", "0.0.0.0", {"--web-config", d + "/users-only.yml"},
       "has no tls_server_config"},
      {"a web config that is not there", "127.0.0.1", {"--web-config", d + "/none.yml"},
       "web config " + d + "/none.yml: No such file"},
      {"a certificate that is not one", "127.0.0.1", {"--web-config", d + "/not-pem.yml"},
       "web config " + d + "/not-pem.yml: tls_server_config.cert_file " + d +
           "/not-pem.yml: not a PEM certificate"},
      {"another certificate's key", "127.0.0.1", {"--web-config", d + "/foreign-key.yml"},
       "is not the key of the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--db", d + "/board.sqlite", "--reports",
                                     "127.0.0.1:" + std::to_string(FreePort()), "--board",
                                     std::string(c.board) + ":" + std::to_string(FreePort())};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult run = RunBounded(args, d + "/out", Scaled(seconds(20)));
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << run.output;
  }
}

TEST(Access, WithAWebConfigEveryRequestNeedsCredentialsOverTls) {
  TempDir dir;
  MakeCertificate(dir.path());
  const std::string db = dir.path() + "/board.sqlite";
  const std::string password = "correct horse battery staple";
  // Relative paths: read from the web config's own folder.
  WriteText(dir.path() + "/web.yml", "tls_server_config:\n  cert_file: board.crt\n  key_file: board.key\n"
                                     "basic_auth_users:\n  alice: " + Bcrypt(password) + "\n");

  const std::string token = AddToken(dir, db, "ci", "read");
  ASSERT_FALSE(token.empty());

  BoardProcess board(db, {"--web-config", dir.path() + "/web.yml", "--board-host", "board.example"});
  const std::string port = std::to_string(board.board_port());
  httplib::SSLClient client("127.0.0.1", board.board_port());
  client.set_ca_cert_path((dir.path() + "/board.crt").c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(Scaled(seconds(10)));
  client.set_read_timeout(Scaled(seconds(10)));

  struct Case {
    const char* label;
    std::string path;
    std::string host;
    std::string authorization;  // "basic:USER:PASSWORD", "bearer:TOKEN" or nothing
    int status;
  };
  const Case cases[] = {
      {"no credentials", "/api/sites", "127.0.0.1:" + port, "", 401},
      {"no credentials, the page's script", "/static/board.js", "127.0.0.1:" + port, "", 401},
      {"wrong password", "/api/sites", "127.0.0.1:" + port, "basic:alice:wrong", 401},
      {"unknown user", "/api/sites", "127.0.0.1:" + port, "basic:bob:" + password, 401},
      {"right password", "/api/sites", "127.0.0.1:" + port, "basic:alice:" + password, 200},
      {"right password, the page", "/", "127.0.0.1:" + port, "basic:alice:" + password, 200},
      {"read token", "/metrics", "127.0.0.1:" + port, "bearer:" + token, 200},
      {"unknown token", "/metrics", "127.0.0.1:" + port, "bearer:" + std::string(64, 'a'), 401},
      {"foreign Host", "/api/sites", "rebound.example:" + port, "basic:alice:" + password, 421},
      {"foreign Host without credentials", "/api/sites", "rebound.example", "", 421},
      {"loopback name", "/api/sites", "localhost:" + port, "bearer:" + token, 200},
      {"configured name", "/api/sites", "Board.Example:" + port, "bearer:" + token, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    httplib::Headers headers = {{"Host", c.host}};
    if (c.authorization.starts_with("basic:")) {
      const std::string pair = c.authorization.substr(6);
      const std::size_t colon = pair.find(':');
      headers.insert(httplib::make_basic_authentication_header(pair.substr(0, colon),
                                                               pair.substr(colon + 1)));
    } else if (c.authorization.starts_with("bearer:")) {
      headers.emplace("Authorization", "Bearer " + c.authorization.substr(7));
    }
    httplib::Result result = client.Get(c.path.c_str(), headers);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(result->get_header_value("WWW-Authenticate").rfind("Basic realm=\"venkoip-board\"", 0), 0u);
    }
    if (c.status != 200) {
      EXPECT_EQ(result->body.find("site"), std::string::npos) << result->body;
    }
  }

  httplib::Result metrics =
      client.Get("/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("venkoip_board_requests_refused_total{reason=\"host\"} 2\n"),
            std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("venkoip_board_requests_refused_total{reason=\"credentials\"} 5\n"),
            std::string::npos) << metrics->body;

  // The tokens are listed to an admin while the board runs, without their hashes; a read
  // token may not list them.
  struct TokenCase {
    const char* label;
    httplib::Headers headers;
    int status;
  };
  const TokenCase token_cases[] = {
      {"alice, an admin", {httplib::make_basic_authentication_header("alice", password)}, 200},
      {"a read token", {{"Authorization", "Bearer " + token}}, 403},
  };
  for (const TokenCase& c : token_cases) {
    SCOPED_TRACE(c.label);
    httplib::Result listed = client.Get("/api/tokens", c.headers);
    ASSERT_TRUE(listed) << httplib::to_string(listed.error());
    EXPECT_EQ(listed->status, c.status) << listed->body;
    if (c.status != 200) continue;
    const nlohmann::json tokens = nlohmann::json::parse(listed->body)["tokens"];
    ASSERT_EQ(tokens.size(), 1u) << listed->body;
    EXPECT_EQ(tokens[0]["name"], "ci");
    EXPECT_EQ(tokens[0]["role"], "read");
    EXPECT_FALSE(tokens[0].contains("hash")) << listed->body;
  }

  // Plain HTTP on the TLS listener gets no page: a 400 that says why, in plain HTTP.
  httplib::Client plain("127.0.0.1", board.board_port());
  plain.set_read_timeout(Scaled(seconds(10)));
  httplib::Result cleartext = plain.Get("/api/sites");
  ASSERT_TRUE(cleartext) << httplib::to_string(cleartext.error());
  EXPECT_EQ(cleartext->status, 400);
  EXPECT_EQ(cleartext->body, "this port speaks HTTPS\n");
  // And TLS goes on as before on the same listener.
  httplib::Result again = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(again) << httplib::to_string(again.error());
  EXPECT_EQ(again->status, 200);

  EXPECT_EQ(board.Terminate(), 0);
  EXPECT_EQ(board.Stderr().find(password), std::string::npos) << "a password was logged";
  EXPECT_EQ(board.Stderr().find(token), std::string::npos) << "a token was logged";
}


// Without a web configuration the board asks for nothing, but what a caller presents is
// checked: a wrong or removed token fails here as it would on a board that asks.
TEST(Access, WithoutAWebConfigAPresentedCredentialIsStillChecked) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  const std::string token = AddToken(dir, db, "ci", "read");
  ASSERT_FALSE(token.empty());

  BoardProcess board(db, {});
  httplib::Client client("127.0.0.1", board.board_port());
  client.set_connection_timeout(Scaled(seconds(10)));
  client.set_read_timeout(Scaled(seconds(10)));
  const struct {
    const char* label;
    std::string authorization;  // the header's value, or nothing
    int get_status;             // GET /api/sites
    int act_status;             // POST /api/forget with a pattern that matches no site
  } cases[] = {
      {"nothing presented", "", 200, 200},
      {"read token", "Bearer " + token, 200, 403},
      {"unknown token", "Bearer " + std::string(64, 'a'), 401, 401},
      {"empty token", "Bearer ", 401, 401},
      {"a password, where there are no users", "Basic YWxpY2U6c2VjcmV0", 401, 401},
      {"an unknown scheme", "Digest x", 401, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    httplib::Result got = client.Get("/api/sites", headers);
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, c.get_status);
    httplib::Result acted = client.Post("/api/forget", headers, R"({"pattern":"none-*"})", "application/json");
    ASSERT_TRUE(acted) << httplib::to_string(acted.error());
    EXPECT_EQ(acted->status, c.act_status) << acted->body;
  }
  EXPECT_EQ(board.Terminate(), 0);
}

// The time of a refusal must not tell whether the name exists: a wrong password for a
// user whose hash has cost 12 and any password for a name that is not there cost the same.
// The medians of a few tries differ by a factor of four when they do not (cost 10 against
// 12), and by far less than two when they do.
TEST(Access, ARefusalTakesAsLongForAnUnknownNameAsForAWrongPassword) {
  TempDir dir;
  MakeCertificate(dir.path());
  WriteText(dir.path() + "/web.yml", "tls_server_config:\n  cert_file: board.crt\n  key_file: board.key\n"
                                     "basic_auth_users:\n  alice: " + Bcrypt("right", 12) + "\n");
  BoardProcess board(dir.path() + "/board.sqlite", {"--web-config", dir.path() + "/web.yml"});
  httplib::SSLClient client("127.0.0.1", board.board_port());
  client.set_ca_cert_path((dir.path() + "/board.crt").c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(Scaled(seconds(10)));
  client.set_read_timeout(Scaled(seconds(30)));
  auto median_refusal = [&](const std::string& user, const std::string& password) {
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      httplib::Result res = client.Get("/api/sites", {httplib::make_basic_authentication_header(user, password)});
      took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_TRUE(res && res->status == 401);
    }
    std::sort(took.begin(), took.end());
    return took[2];
  };
  const double wrong_password = median_refusal("alice", "wrong");
  const double unknown_name = median_refusal("mallory", "wrong");
  std::cout << "median refusal: wrong password " << wrong_password * 1000 << " ms, unknown name "
            << unknown_name * 1000 << " ms\n";
  EXPECT_GT(unknown_name, wrong_password / 2);
  EXPECT_LT(unknown_name, wrong_password * 2);
  EXPECT_EQ(board.Terminate(), 0);
}

// Anyone who reaches the board can ask it for a bcrypt check. An address that keeps failing
// gets 429 without one, every refused credential costs a new connection, and meanwhile the
// operator gets in and the reports go through.
TEST(Access, PasswordGuessingIsBoundedWhileTheOperatorGetsInAndReportsFlow) {
  TempDir dir;
  WriteText(dir.path() + "/web.yml", "basic_auth_users:\n  alice: " + Bcrypt("right", 10) + "\n");
  BoardProcess board(dir.path() + "/board.sqlite", {"--web-config", dir.path() + "/web.yml"});
  const auto wait = Scaled(seconds(20));
  auto get_sites = [&](const std::string& user, const std::string& password, const std::string& from) {
    return Exchange(board.board_port(),
                    "GET /api/sites HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                        httplib::make_basic_authentication_header(user, password).second + "\r\n\r\n",
                    wait, from);
  };

  std::atomic<bool> attacking{true};
  std::mutex mutex;
  std::map<int, int> statuses;  // of the attacker's answers
  int kept_open = 0;            // refusals after which the board kept the connection
  std::vector<int> retry_after;
  std::vector<std::thread> attackers;
  for (int t = 0; t < 8; ++t) {
    attackers.emplace_back([&, t] {
      for (int i = 0; attacking; ++i) {
        const Answer answer = get_sites("alice", "guess-" + std::to_string(t) + "-" + std::to_string(i), "127.0.0.2");
        std::lock_guard lock(mutex);
        ++statuses[answer.status];
        if (!answer.closed) ++kept_open;
        if (answer.status == 429) {
          const std::size_t at = answer.head.find("Retry-After: ");
          retry_after.push_back(at == std::string::npos ? -1 : std::atoi(answer.head.c_str() + at + 13));
        }
      }
    });
  }
  // The flood first: two hundred tries, far beyond the budget.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return statuses[401] + statuses[429] >= 200;
  }, Scaled(seconds(60))));
  std::vector<std::chrono::milliseconds> report_latencies;
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(board.reports_port(), ReportRequest("site-" + std::to_string(i % 4), 5), wait, "127.0.0.4").status, 200);
    report_latencies.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  const auto operator_start = std::chrono::steady_clock::now();
  const Answer operator_answer = get_sites("alice", "right", "127.0.0.3");
  const auto operator_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - operator_start);
  attacking = false;
  for (auto& a : attackers) a.join();

  std::sort(report_latencies.begin(), report_latencies.end());
  std::cout << "under a password flood: reports median " << report_latencies[report_latencies.size() / 2].count()
            << " ms, slowest " << report_latencies.back().count() << " ms; the operator got in in "
            << operator_took.count() << " ms; the attacker got";
  for (const auto& [status, count] : statuses) std::cout << " " << count << "x" << status;
  std::cout << "\n";
  EXPECT_EQ(operator_answer.status, 200);
  // At most the budget of checks failed (two may pass it at once), the rest were refused
  // without one.
  EXPECT_LE(statuses[401], 11);
  EXPECT_GE(statuses[401], 10);
  EXPECT_GT(statuses[429], 0);
  EXPECT_EQ(statuses[401] + statuses[429], std::accumulate(statuses.begin(), statuses.end(), 0,
                                                           [](int sum, const auto& e) { return sum + e.second; }));
  EXPECT_EQ(kept_open, 0);
  for (int seconds_left : retry_after) {
    EXPECT_GE(seconds_left, 1);
    EXPECT_LE(seconds_left, 60);
  }
  EXPECT_LT(report_latencies.back(), Scaled(seconds(5)));
  EXPECT_EQ(board.Terminate(), 0);
}

}  // namespace
}  // namespace venkoip::board::test
