// The command line: --help names every option, bad options are refused, and "forget"
// removes a retired site from the database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

TEST(CommandLine, HelpListsEveryOption) {
  RunResult help = RunBoard({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // This list is kept by hand: a new option is checked only once its name is added here.
  for (const char* option : {"--reports", "--board", "--db", "--keep-days", "--grace", "--max-sites",
                             "--new-sites-per-hour", "--trusted-proxy", "--on-event", "--webhook",
                             "--head-timeout", "--report-threads", "--sender-rate", "--help",
                             "--web-config", "--board-host", "--role", "forget SITE_KEY",
                             "token add NAME", "token list", "token remove NAME"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
}

// Every case must end with exit code 2 and print the text in mentions, so a refusal that blames
// something else fails too.
TEST(CommandLine, BadOptionsAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    // Not always a word from args: for a missing option or value, it is what the message must ask
    // for, as with "forget x", which lacks --db.
    const char* mentions;
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--max-sites", "0"}, "--max-sites"},
      {{"--grace", "soon"}, "--grace"},
      {{"--sender-rate", "-1"}, "--sender-rate"},
      {{"--reports", "127.0.0.1"}, "--reports"},
      {{"--reports", "::1:80"}, "--reports"},
      {{"--trusted-proxy", "10.0.0.0/40"}, "--trusted-proxy"},
      {{"--db"}, "--db"},
      {{"forget", "x"}, "--db"},
      {{"--board-host", "board.example:8443"}, "--board-host"},
      {{"token"}, "token"},
      {{"token", "rotate", "x", "--db", "b"}, "rotate"},
      {{"token", "add", "--db", "b"}, "NAME is missing"},
      {{"token", "add", "ci", "--role", "owner", "--db", "b"}, "--role"},
      {{"token", "list", "--role", "read", "--db", "b"}, "--role"},
      {{"token", "add", "ci"}, "--db"},
      {{"--role", "read"}, "--role"},
  };
  for (const Case& c : cases) {
    RunResult result = RunBoard(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.mentions;
    EXPECT_NE(result.output.find(c.mentions), std::string::npos) << result.output;
  }
}

TEST(CommandLine, ForgetRemovesARetiredSite) {
  // Declared before the boards, so it is destroyed after them and the folder outlives the
  // processes that use it.
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  {
    BoardProcess board(db, {});
    // The slash in the first name makes the key need escaping: the command line and the URL below
    // both write it as retired%2Fone.
    for (const char* site : {"retired/one", "stays"}) {
      EXPECT_EQ(Exchange(board.reports_port(), ReportRequest(site, 5), Scaled(seconds(10))).status, 200);
    }
    // The board has ended before "forget" opens the same database file.
    EXPECT_EQ(board.Terminate(), 0);
  }
  EXPECT_EQ(RunBoard({"forget", "retired%2Fone", "--db", db}).exit_code, 0);
  EXPECT_EQ(RunBoard({"forget", "retired%2Fone", "--db", db}).exit_code, 1);  // gone already
  EXPECT_EQ(RunBoard({"forget", "%zz", "--db", db}).exit_code, 2);           // not a key

  // A fresh process has only the database to load from, so what it lists shows that the removal
  // was stored and the other site kept.
  BoardProcess again(db, {});
  auto sites = AllSites(again.board_port());
  // Fatal on a mismatch, because the next line reads the first element.
  ASSERT_EQ(sites.size(), 1u) << sites.dump();
  EXPECT_EQ(sites[0]["site"], "stays");
  EXPECT_TRUE(BoardGet(again.board_port(), "/api/sites/retired%2Fone", 404));
}

}  // namespace
}  // namespace venkoip::board::test
