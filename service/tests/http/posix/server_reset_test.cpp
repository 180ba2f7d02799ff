// A connection reset by the server. Only on the native side: under Wine the scripted
// server's own close always ends the connection in an orderly way (a zero linger time
// and unread bytes do not turn into a reset there), so the client would never see one.

#include "report_request.h"

#include <gtest/gtest.h>

#include "support/report_server.h"

namespace venkoip {
namespace {

TEST(ServerReset, ReceiveRefusedWithReset) {
  test::ReportServer server;
  // The request is left unread but for one byte, so closing resets the connection.
  server.SetScript({test::Step::ReadBytes(1), test::Step::Reset()});
  server.Start();
  HttpClientTuning tuning;
  tuning.port = server.Port();
  HttpClient client(tuning);
  client.SetHost("127.0.0.1");
  client.Connect();
  try {
    client.Get("/ip/auto.php?siteID=s&interval=15");
    ADD_FAILURE() << "the reset did not fail the request";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10054);
    EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
  }
  // A receive refused with a reset leaves the connection to the disconnect step.
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace venkoip
