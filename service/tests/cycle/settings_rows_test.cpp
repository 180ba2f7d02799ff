// The settings table shared by every host, run through the service module as ip.exe runs
// it: the registry (here the fake one), one start cycle with the real client against the
// scripted report server, and the bytes that reach the server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "clock.h"
#include "cycle/fakes.h"
#include "errors.h"
#include "main.h"
#include "report_request.h"
#include "support/report_server.h"
#include "support/settings_rows.h"

namespace venkoip::test {
namespace {

TEST(SettingsRows, ThroughTheRegistry) {
  for (const SettingsRow& row : SettingsRows()) {
    SCOPED_TRACE(row.label);
    ReportServer server;
    server.Start();
    Journal journal;
    FakeRegistry registry(journal);
    registry.SetText("host", "127.0.0.1");
    for (const auto& [name, text] : row.values) registry.SetText(name, text);
    HttpClientTuning tuning;
    tuning.port = server.Port();
    HttpClient client(tuning);
    SteadyClock clock;
    TVenkoIP module(registry, client, clock);

    std::string failure;
    try {
      module.SendReport();
    } catch (const Exception& e) {
      failure = e.Message();
    }
    EXPECT_EQ(failure, row.failure);
    if (row.target.empty()) {
      EXPECT_FALSE(module.FSent);
      EXPECT_EQ(server.Connections(), 0);
    } else {
      EXPECT_TRUE(module.FSent);
      EXPECT_EQ(module.FFailure, "");
      // The client has closed the connection when the cycle ends.
      ASSERT_TRUE(server.WaitForConnectionsClosed(1, Generous()));
      EXPECT_EQ(server.Received(0), ReportRequest(row.target, "127.0.0.1"));
    }
    server.Stop();
  }
}

}  // namespace
}  // namespace venkoip::test
