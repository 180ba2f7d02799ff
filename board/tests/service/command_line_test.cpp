// The command line: --help names every option, bad options are refused, "forget" removes a
// retired site from the database, and --check-dns-config says what a DNS configuration file
// would publish, or what is wrong with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>

#include "board_process.h"
#include "raw_http.h"
#include "store_file.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The list is kept by hand: an option added to the program is checked here only once its text is
// added too. Entries are matched as plain substrings of the help output, so the subcommands must
// be spelled with their argument just as help prints them.
TEST(CommandLine, HelpListsEveryOption) {
  RunResult help = RunBoard({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--reports", "--board", "--db", "--keep-days", "--grace", "--max-sites",
                             "--new-sites-per-hour", "--trusted-proxy", "--on-event", "--webhook",
                             "--head-timeout", "--report-threads", "--sender-rate", "--help",
                             "--web-config", "--board-host", "--role", "--dns-config",
                             "--check-dns-config", "forget SITE_KEY",
                             "token add NAME", "token list", "token remove NAME"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
}

// Each command line must end with status 2 and output that names what was wrong, so an operator
// can tell which argument to mend.
TEST(CommandLine, BadOptionsAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    // Usually the offending option itself; where something was left out, the thing that is
    // missing, as "--db" for a bare "forget x".
    const char* mentions;
  };
  // Each case holds one mistake and is otherwise complete, so that no other complaint can come
  // first: the token cases pass "--db b" unless the missing database is the point. Values fail by
  // range as well as by form: /40 is longer than an IPv4 address's 32 bits, and "::1:80" does not
  // show where the address ends and the port begins. Some options are good ones in the wrong
  // place, such as --role with "token list".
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
      {{"--dns-config"}, "--dns-config"},
      {{"--check-dns-config"}, "--check-dns-config"},
      {{"token", "list", "--db", "b", "--check-dns-config", "dns.yml"}, "--check-dns-config"},
  };
  for (const Case& c : cases) {
    RunResult result = RunBoard(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.mentions;
    EXPECT_NE(result.output.find(c.mentions), std::string::npos) << result.output;
  }
}

// Two board processes run on one database file, with "forget" between them: the first stores the
// sites, the second shows what is left of them.
TEST(CommandLine, ForgetRemovesARetiredSite) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  {
    BoardProcess board(db, {});
    // The slash in "retired/one" makes the site's key differ from its identifier: it is written
    // retired%2Fone on the command line and in the API path below.
    for (const char* site : {"retired/one", "stays"}) {
      EXPECT_EQ(Exchange(board.reports_port(), ReportRequest(site, 5), Scaled(seconds(10))).status, 200);
    }
    // Terminate waits for the exit, so the database is no longer held when "forget" opens it.
    EXPECT_EQ(board.Terminate(), 0);
  }
  Query(db, "UPDATE sites SET conflict_since = last_report WHERE id = CAST('twin' AS BLOB)");
  EXPECT_EQ(RunBoard({"forget", "retired%2Fone", "--db", db}).exit_code, 0);
  EXPECT_EQ(RunBoard({"forget", "retired%2Fone", "--db", db}).exit_code, 1);  // gone already
  EXPECT_EQ(RunBoard({"forget", "%zz", "--db", db}).exit_code, 2);           // not a key

  // A new process has only the database to go by, so the site's absence shows that it was removed
  // there.
  BoardProcess again(db, {});
  auto sites = AllSites(again.board_port());
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(sites.size(), 1u) << sites.dump();
  EXPECT_EQ(sites[0]["site"], "stays");
  EXPECT_TRUE(BoardGet(again.board_port(), "/api/sites/retired%2Fone", 404));
}

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before any program is started to read it.
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kSecret = "5BF8hYqGrRkSRv/kQVocS8Z6+NECcmmSDPKV/5iRD2v=";

// A key file as BIND's tsig-keygen writes it.
std::string BindKey(const std::string& algorithm) {
  // The algorithm goes in as given, so that case 4 can name one the program refuses.
  return "key \"board-key\" {\n\talgorithm " + algorithm + ";\n\tsecret \"" + kSecret +
         "\";\n};\n";
}

TEST(CommandLine, CheckDnsConfigSaysWhatWouldBePublishedOrWhatIsWrong) {
  TempDir dir;
  const std::string db = dir.path() + "/board.sqlite";
  // Case N's files: caseN.yml, which names its key caseN.key.
  const auto file = [&](int n, const char* ext) {
    return dir.path() + "/case" + std::to_string(n) + "." + ext;
  };
  // The settings must end with a newline, as the key_file line is appended to them. The key is
  // named relative to the settings file: case 0 says case0.key, and the check must report it with
  // the directory's full path. Without a key the name is still written, but no such file exists.
  const auto write_case = [&](int n, const std::string& settings,
                              const std::optional<std::string>& key) {
    WriteText(file(n, "yml"), settings + "key_file: case" + std::to_string(n) + ".key\n");
    if (key) WriteText(file(n, "key"), *key);
  };
  const auto check = [&](int n, const std::string& store) {
    // Bounded, because a check may look up a server's name: one that hangs is killed and gives
    // exit code -1, which no case expects.
    return RunBounded({"--check-dns-config", file(n, "yml"), "--db", store},
                      dir.path() + "/check.out", Scaled(seconds(20)));
  };
  // Written ahead of the table because it is checked twice, with the board running and after it
  // has stopped. The zone's capitals and missing final dot are deliberate: the output must say
  // sites.example.net. instead.
  write_case(0, "server: 127.0.0.1:5353\nzone: Sites.Example.NET\ntxt: true\nwhen_down: remove\n"
                "batch: 50\n", BindKey("hmac-sha256"));
  {
    // Office-1 reports before office-1, which gives the same name; "retired/one" is no label;
    // twin will be in conflict.
    BoardProcess board(db, {});
    // The order matters, since the first site to report gets a name that two share.
    for (const char* site : {"Office-1", "office-1", "retired/one", "twin"}) {
      ASSERT_EQ(Exchange(board.reports_port(), ReportRequest(site, 5), Scaled(seconds(10))).status,
                200)
          << site;
    }
    // While the board holds the database, the file is still checked.
    const RunResult held = check(0, db);
    EXPECT_EQ(held.exit_code, 0) << held.output;
    EXPECT_NE(held.output.find("the sites could not be read: the database " + db +
                               " is in use by another running board"),
              std::string::npos)
        << held.output;
    // The board must be gone before the update below and before the table's cases, which expect
    // the sites to be read.
    EXPECT_EQ(board.Terminate(), 0);
  }
  // SQLite never finds a text value equal to a blob, so without the cast the update could match no
  // blob identifier and would change nothing, without an error.
  Query(db, "UPDATE sites SET conflict_since = last_report WHERE id = CAST('twin' AS BLOB)");

  const std::string no_db = dir.path() + "/none.sqlite";
  const std::string plain = "server: 127.0.0.1\nzone: sites.example.net\n";
  struct Case {
    std::string settings;  // "" for case 0's, written above
    std::optional<std::string> key;  // none: no key file
    std::string store;
    int exit_code;
    // Each text is looked for on its own, so their order is not checked; lines that must follow
    // each other stand in one string.
    std::vector<std::string> says;
  };
  // A case's position is its file number, and the expected messages of cases 3 to 5 name their
  // files by it: insert a case before them and those numbers must move too. In case 1 the A line
  // runs straight on to "office-1:", which shows that no TXT record is listed when txt is left at
  // false.
  const Case cases[] = {
      {"", std::nullopt, db, 0,
       {file(0, "yml") + ": good; nothing is sent by this check\n",
        "  server     127.0.0.1 port 5353\n", "  zone       sites.example.net.\n",
        "  key        board-key. hmac-sha256, from " + file(0, "key") + "\n",
        "  ttl        60\n", "  txt        true\n", "  when_down  remove\n",
        "  batch      50 names per update\n", "the 4 sites of " + db + ", by first report:\n",
        "  Office-1: office-1.sites.example.net. ttl 60\n      A 127.0.0.1\n"
        "      TXT state=up last=20",
        "  office-1: not published: the name office-1.sites.example.net. belongs to Office-1, "
        "which reported first\n",
        "  retired%2Fone: not published: the identifier holds a byte other than letters, digits "
        "and '-'\n",
        "  twin: twin.sites.example.net. keeps the records it had before its conflict began\n"}},
      // A server by name, a key in Knot's form, the defaults.
      {"server: localhost\nzone: sites.example.net.\n",
       "key:\n  - id: venkoip-board\n    algorithm: hmac-sha512\n    secret: " +
           std::string(kSecret) + "\n",
       db, 0,
       {" port 53 (localhost)\n", "  key        venkoip-board. hmac-sha512, from ",
        "  ttl        60\n", "  txt        false\n", "  when_down  keep\n",
        "  batch      200 names per update\n",
        "  Office-1: office-1.sites.example.net. ttl 60\n      A 127.0.0.1\n  office-1: "}},
      {plain, BindKey("hmac-sha256"), no_db, 0,
       {": good;", "the sites could not be read: " + no_db + " does not exist"}},
      {plain + "ttll: 30\n", BindKey("hmac-sha256"), db, 1,
       {"venkoip-board: " + file(3, "yml") + ": \"ttll\": unknown key"}},
      {plain, BindKey("hmac-sha384"), db, 1,
       {"venkoip-board: " + file(4, "key") +
        ": hmac-sha384 keys cannot be used (the DNS library names that algorithm wrongly)"}},
      {plain, std::nullopt, db, 1,
       {"venkoip-board: " + file(5, "key") + ": the key file cannot be read"}},
      {"server: no-such-server.invalid\nzone: sites.example.net\n", BindKey("hmac-sha256"), db,
       1, {"venkoip-board: ", "the DNS server \"no-such-server.invalid\" cannot be found"}},
  };
  for (int n = 0; n < static_cast<int>(std::size(cases)); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(file(n, "yml"));
    // Case 0 keeps the files written above; its empty settings would otherwise replace them.
    if (!c.settings.empty()) write_case(n, c.settings, c.key);
    const RunResult result = check(n, c.store);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    for (const std::string& text : c.says) {
      EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n---\n" << result.output;
    }
    // A refused configuration must not be called good anywhere in the output, even ahead of the
    // error.
    if (c.exit_code != 0) {
      EXPECT_EQ(result.output.find(": good;"), std::string::npos) << result.output;
    }
  }
  // The check made no database where there was none.
  EXPECT_FALSE(std::filesystem::exists(no_db));
}

}  // namespace
}  // namespace venkoip::board::test
