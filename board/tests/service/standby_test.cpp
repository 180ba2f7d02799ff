// Two boards on one PostgreSQL database: the second waits as a standby, before it binds a
// port, and serves once the first is gone, from the sites as they were committed. Needs a
// cluster (scripts/pg-test-cluster gives its URI in VENKOIP_TEST_PG_URI); skipped without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "board_process.h"
#include "pg_database.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

bool Reported(std::uint16_t port, const std::string& site) {
  return Exchange(port, ReportRequest(site, 5, true), Scaled(seconds(10))).status == 200;
}

TEST(Standby, ASecondBoardWaitsAndServesOnceTheFirstIsGone) {
  const char* cluster = std::getenv("VENKOIP_TEST_PG_URI");
  if (cluster == nullptr) GTEST_SKIP() << "no PostgreSQL test cluster (scripts/pg-test-cluster)";
  TempDir dir;
  Database database(cluster, "standby");

  BoardProcess first(database.uri(), {});
  ASSERT_TRUE(Reported(first.reports_port(), "kept"));

  // The second board waits: it says why, and no port of its is open.
  BoardProcess second(database.uri(), {}, 0, "waiting to take over");
  EXPECT_EQ(Exchange(second.reports_port(), ReportRequest("lost", 5, true), Scaled(seconds(5))).status, 0);
  EXPECT_FALSE(BoardGet(second.board_port(), "/api/sites"));

  // The first dies without a word: its session ends, and the lock with it.
  first.Kill();
  ASSERT_TRUE(WaitFor([&] { return second.Stderr().find("venkoip-board: reports on") != std::string::npos; },
                      Scaled(seconds(30))))
      << second.Stderr();
  const json sites = AllSites(second.board_port());
  ASSERT_EQ(sites.size(), 1u) << sites.dump();
  EXPECT_EQ(sites[0]["site"], "kept");
  ASSERT_TRUE(Reported(second.reports_port(), "kept"));
  EXPECT_EQ(json::parse(BoardGet(second.board_port(), "/api/sites/kept").value_or("{}"))["reports"], 2);

  // A board started now is the standby, and a stop signal ends its wait cleanly.
  BoardProcess third(database.uri(), {}, 0, "waiting to take over");
  EXPECT_EQ(third.Terminate(), 0) << third.Stderr();
  EXPECT_NE(third.Stderr().find("stopped while waiting to serve"), std::string::npos);
  EXPECT_EQ(second.Terminate(), 0) << second.Stderr();
}

}  // namespace
}  // namespace venkoip::board::test
