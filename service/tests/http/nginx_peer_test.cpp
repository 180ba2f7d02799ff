// The client against nginx, a real HTTP server that nobody here wrote. The ctest fixture
// (nginx/nginx_fixture.sh) starts it on a free port of 127.0.0.1 with an access log that
// records each request line exactly as it arrived, and names its folder in
// VENKOIP_NGINX_DIR. nginx keeps connections alive, so a client that waited for the
// server to close after the body would hang here.

#include "report_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace venkoip {
namespace {

std::string NginxDir() {
  const char* dir = std::getenv("VENKOIP_NGINX_DIR");
  return dir ? dir : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  std::istringstream log(ReadFile(NginxDir() + "/access.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// nginx writes the log line once it has answered; wait for it with a generous deadline.
std::vector<std::string> WaitForLogLines(std::size_t count) {
  const char* scale_text = std::getenv("VENKOIP_TEST_TIME_SCALE");
  const double scale = scale_text && std::atof(scale_text) > 0 ? std::atof(scale_text) : 1.0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                               static_cast<int>(10000 * scale));
  std::vector<std::string> lines = LogLines();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = LogLines();
  }
  return lines;
}

class NginxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NginxDir().empty()) GTEST_SKIP() << "VENKOIP_NGINX_DIR not set: run through ctest";
    const std::string port = ReadFile(NginxDir() + "/port");
    ASSERT_FALSE(port.empty()) << "nginx fixture wrote no port";
    HttpClientTuning tuning;
    tuning.port = static_cast<std::uint16_t>(std::stoi(port));
    client_ = std::make_unique<HttpClient>(tuning);
    client_->SetBodySink([this](std::string_view bytes) { body_.append(bytes); });
    log_before_ = LogLines().size();
  }

  std::string Cycle(const std::string& url, const std::string& host = "127.0.0.1") {
    body_.clear();
    client_->SetHost(host);
    std::string failure;
    try {
      client_->Connect(-1);
      client_->Get(url);
    } catch (const Exception& e) {
      failure = e.Message();
    }
    client_->Disconnect();
    return failure;
  }

  std::unique_ptr<HttpClient> client_;
  std::string body_;
  std::size_t log_before_ = 0;
};

TEST_F(NginxPeer, ReportsArriveExactlyOneConnectionEach) {
  const struct {
    const char* label;
    std::string url;
    std::string request_line;
  } cases[] = {
      {"ordinary", "/ip/auto.php?siteID=site-7&interval=15",
       "GET /ip/auto.php?siteID=site-7&interval=15 HTTP/1.1"},
      {"empty site", "/ip/auto.php?siteID=&interval=15", "GET /ip/auto.php?siteID=&interval=15 HTTP/1.1"},
      {"blank is encoded, so nginx accepts the line", "/ip/auto.php?siteID=a b&interval=15",
       "GET /ip/auto.php?siteID=a%20b&interval=15 HTTP/1.1"},
      {"high byte encoded", "/ip/auto.php?siteID=caf\xe9&interval=15",
       "GET /ip/auto.php?siteID=caf%E9&interval=15 HTTP/1.1"},
      {"ampersand and percent unchanged", "/ip/auto.php?siteID=a&x=%41&interval=15",
       "GET /ip/auto.php?siteID=a&x=%41&interval=15 HTTP/1.1"},
      {"hash cuts the interval", "/ip/auto.php?siteID=a#b&interval=15",
       "GET /ip/auto.php?siteID=a HTTP/1.1"},
      {"backslash sent as slash", "/ip/auto.php?siteID=a\\b&interval=15",
       "GET /ip/auto.php?siteID=a/b&interval=15 HTTP/1.1"},
  };
  std::size_t expected = log_before_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Cycle(c.url), "");
    EXPECT_EQ(body_, "recorded\n");
    ++expected;
    const std::vector<std::string> lines = WaitForLogLines(expected);
    ASSERT_EQ(lines.size(), expected);
    const std::string& line = lines.back();
    // "<connection> <requests on it> <status> ..." : a fresh connection carrying one request.
    std::istringstream fields(line);
    std::string connection, requests, status;
    fields >> connection >> requests >> status;
    EXPECT_EQ(requests, "1") << line;
    EXPECT_EQ(status, "200") << line;
    EXPECT_NE(line.find("\"" + c.request_line + "\" \"127.0.0.1\" \"text/html, */*\" "
                        "\"Mozilla/3.0 (compatible; Indy Library)\" \"-\""),
              std::string::npos)
        << line;
  }
}

TEST_F(NginxPeer, NotFoundIsAFailureWithTheStatusLine) {
  EXPECT_EQ(Cycle("/elsewhere?siteID=s&interval=15"), "HTTP/1.1 404 Not Found");
  // nginx keeps the connection; the client read the failure body and disconnected.
  EXPECT_NE(body_.find("404"), std::string::npos);
  const std::vector<std::string> lines = WaitForLogLines(log_before_ + 1);
  ASSERT_EQ(lines.size(), log_before_ + 1);
  EXPECT_NE(lines.back().find(" 404 \"GET /elsewhere?siteID=s&interval=15 HTTP/1.1\""),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(Cycle("/ip/auto.php?siteID=s&interval=15"), "");
}

TEST_F(NginxPeer, LocalhostInAnyCaseIsTheHostHeader) {
  EXPECT_EQ(Cycle("/ip/auto.php?siteID=s&interval=1", "LocalHost"), "");
  const std::vector<std::string> lines = WaitForLogLines(log_before_ + 1);
  ASSERT_EQ(lines.size(), log_before_ + 1);
  EXPECT_NE(lines.back().find("\"LocalHost\""), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace venkoip
