// Valid reports in, the board's API out: the real binary on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "board_process.h"
#include "hook_file.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

json SitesByKey(std::uint16_t board_port) {
  json by_key = json::object();
  for (const json& site : AllSites(board_port)) by_key[site["site_key"].get<std::string>()] = site;
  return by_key;
}

// Whoever can send a report chooses the identifier; a hook that passes its arguments on
// (logger "$2", mail -s "$2") must never be handed one that reads as an option.
TEST(Reports, AHookIsNeverHandedAnArgumentThatBeginsWithADash) {
  TempDir dir;
  const std::string lines = dir.path() + "/arguments.txt";
  const std::string hook = dir.path() + "/hook.sh";
  {
    std::ofstream script(hook);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << lines << "'\n";
  }
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  BoardProcess board(dir.path() + "/board.sqlite", {"--on-event", hook});
  const struct {
    const char* sent;  // as the query carries it
    const char* key;
  } cases[] = {{"-n", "%2Dn"}, {"--help", "%2D-help"}, {"-", "%2D"}, {"-e%20x", "%2De%20x"},
               {"a-", "a-"}};
  for (const auto& c : cases) {
    // A new interval is an event at once.
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest(c.sent, 5), Scaled(seconds(10))).status, 200);
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest(c.sent, 6), Scaled(seconds(10))).status, 200);
  }
  std::vector<std::string> arguments;
  ASSERT_TRUE(WaitFor(
      [&] {
        arguments.clear();
        std::istringstream in(FileText(lines));
        for (std::string line; std::getline(in, line);) arguments.push_back(line);
        return arguments.size() >= 2 * std::size(cases);
      },
      Scaled(seconds(20))));
  ASSERT_EQ(arguments.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sent);
    EXPECT_EQ(arguments[2 * i], "interval");
    EXPECT_EQ(arguments[2 * i + 1], cases[i].key);
    // The API knows the site by the same key, and by a bare leading '-' as before.
    const json site = json::parse(BoardGet(board.board_port(), std::string("/api/sites/") + cases[i].key).value_or("{}"));
    EXPECT_EQ(site.value("site_key", ""), cases[i].key) << site.dump();
  }
  const json site = json::parse(BoardGet(board.board_port(), "/api/sites/-n").value_or("{}"));
  EXPECT_EQ(site.value("site_key", ""), "%2Dn") << site.dump();
  EXPECT_EQ(board.Terminate(), 0);
}

// Two hooks of one kind are two series in /metrics, each under a name of its own that a
// restart keeps (Prometheus refuses two samples of one series).
TEST(Reports, EachHookHasItsOwnSeriesInMetrics) {
  TempDir dir;
  const std::string first = WriteHook(dir, "first", dir.path() + "/first.txt");
  const std::string second = WriteHook(dir, "second", dir.path() + "/second.txt");
  const std::vector<std::string> options = {"--on-event", first, "--on-event", second};
  auto hook_lines = [](const std::string& metrics) {
    std::vector<std::string> lines;
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("venkoip_board_events_delivered_total{", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  std::vector<std::string> before_restart;
  {
    BoardProcess board(dir.path() + "/board.sqlite", options);
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("s", 5), Scaled(seconds(10))).status, 200);
    ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("s", 6), Scaled(seconds(10))).status, 200);
    ASSERT_TRUE(WaitFor([&] {
      const auto lines = hook_lines(BoardGet(board.board_port(), "/metrics").value_or(""));
      return lines.size() == 2 && lines[0].ends_with(" 1") && lines[1].ends_with(" 1");
    }, Scaled(seconds(20)))) << BoardGet(board.board_port(), "/metrics").value_or("");
    before_restart = hook_lines(BoardGet(board.board_port(), "/metrics").value_or(""));
    EXPECT_EQ(board.Terminate(), 0);
  }
  const std::regex series(R"(venkoip_board_events_delivered_total\{sink="command",hook="command-[0-9a-f]{8}"\} 1)");
  ASSERT_EQ(before_restart.size(), 2u);
  for (const std::string& line : before_restart) EXPECT_TRUE(std::regex_match(line, series)) << line;
  EXPECT_NE(before_restart[0].substr(0, before_restart[0].find('}')),
            before_restart[1].substr(0, before_restart[1].find('}')));
  BoardProcess again(dir.path() + "/board.sqlite", options);
  std::vector<std::string> after_restart = hook_lines(BoardGet(again.board_port(), "/metrics").value_or(""));
  ASSERT_EQ(after_restart.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after_restart[i].substr(0, after_restart[i].find('}')),
              before_restart[i].substr(0, before_restart[i].find('}')));
  }
  EXPECT_EQ(again.Terminate(), 0);
}

TEST(Reports, StoredReportsShowOnTheBoard) {
  TempDir dir;
  BoardProcess board(dir.path() + "/board.sqlite", {});

  // The service's request, on a connection of its own, then the same site again on a
  // connection that stays open for a second report (HTTP/1.1 keeps it by default).
  Answer first = Exchange(board.reports_port(), ReportRequest("alpha", 5), Scaled(seconds(10)));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ok\n");
  EXPECT_FALSE(first.closed);
  {
    Connection kept(board.reports_port());
    ASSERT_TRUE(kept.Send(ReportRequest("alpha", 5)));
    EXPECT_EQ(kept.Read(Scaled(seconds(10))).status, 200);
    ASSERT_TRUE(kept.Send(ReportRequest("b%C3%A9ta%00%FF", 1, /*close=*/true)));
    Answer last = kept.Read(Scaled(seconds(10)));
    EXPECT_EQ(last.status, 200);
    EXPECT_TRUE(last.closed);
    EXPECT_TRUE(kept.WaitClosed(Scaled(seconds(10))));
  }
  // Two heads in one send: both answered, in order.
  {
    Connection pipelined(board.reports_port(), "127.0.0.9");
    ASSERT_TRUE(pipelined.Send(ReportRequest("gamma", 60) + ReportRequest("gamma", 30, true)));
    EXPECT_EQ(pipelined.Read(Scaled(seconds(10))).status, 200);
    EXPECT_EQ(pipelined.Read(Scaled(seconds(10))).status, 200);
  }

  json sites = SitesByKey(board.board_port());
  ASSERT_EQ(sites.size(), 3u) << sites.dump();
  EXPECT_EQ(sites["alpha"]["site"], "alpha");
  EXPECT_EQ(sites["alpha"]["state"], "up");
  EXPECT_EQ(sites["alpha"]["address"], "127.0.0.1");
  EXPECT_EQ(sites["alpha"]["interval"], 5);
  EXPECT_EQ(sites["alpha"]["reports"], 2);
  // Bytes that are not UTF-8 show as U+FFFD in the text, and the key keeps every byte.
  const json& beta = sites["b%C3%A9ta%00%FF"];
  EXPECT_EQ(beta["site"], std::string("b\xC3\xA9ta\0\xEF\xBF\xBD", 9));
  EXPECT_EQ(beta["interval"], 1);
  EXPECT_EQ(sites["gamma"]["address"], "127.0.0.9");
  EXPECT_EQ(sites["gamma"]["interval"], 30);  // the last report's interval counts

  auto detail = BoardGet(board.board_port(), "/api/sites/b%C3%A9ta%00%FF");
  ASSERT_TRUE(detail);
  EXPECT_EQ(json::parse(*detail)["report_log"].size(), 1u);
  EXPECT_TRUE(BoardGet(board.board_port(), "/api/sites/nobody", 404));

  auto metrics = BoardGet(board.board_port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->find("venkoip_board_reports_total 5\n"), std::string::npos) << *metrics;
  EXPECT_NE(metrics->find("venkoip_board_sites{state=\"up\"} 3\n"), std::string::npos) << *metrics;

  EXPECT_EQ(board.Terminate(), 0);
  EXPECT_NE(board.Stderr().find("venkoip-board: stopped"), std::string::npos);
}

TEST(Reports, SitesSurviveARestart) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  {
    BoardProcess board(db, {});
    EXPECT_EQ(Exchange(board.reports_port(), ReportRequest("kept", 15), Scaled(seconds(10))).status, 200);
    EXPECT_EQ(board.Terminate(), 0);
  }
  BoardProcess again(db, {});
  json sites = SitesByKey(again.board_port());
  ASSERT_TRUE(sites.contains("kept")) << sites.dump();
  EXPECT_EQ(sites["kept"]["interval"], 15);
  EXPECT_EQ(sites["kept"]["reports"], 1);
}

}  // namespace
}  // namespace venkoip::board::test
