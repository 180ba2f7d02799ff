// The report client against the scripted report server on 127.0.0.1: the bytes that
// reach the server, the connections it sees, and the outcome of each exchange. Each
// exchange runs as a report cycle runs it: set host, connect, get, disconnect.

#include "report_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/socket.h"
#include "support/hostile_rows.h"
#include "support/report_server.h"

namespace venkoip {
namespace {

using test::Answer;
using test::ReportServer;
using test::Script;
using test::ServerEvent;
using test::Step;
using namespace std::chrono_literals;

// The request target that Cycle uses by default. It holds nothing that the client rewrites, so
// tests compare the received bytes with Request(kUrl) directly; RequestTargetAsItArrives covers
// the texts that change on the way.
const std::string kUrl = "/ip/auto.php?siteID=s&interval=15";

// Multiplies a time by the test run's scale factor and drops the fraction. It is applied to bounds
// that a slow run could break, such as upper limits on elapsed time. Lower bounds stay unscaled,
// because slowness only makes an exchange longer.
int Scaled(int ms) { return static_cast<int>(ms * test::TimeScale()); }

// Builds the whole request head byte for byte, so a changed header order, a missing header or one
// too many fails the comparison. Text in extra goes after User-Agent and must bring its own CR LF,
// since the last CR LF here is the blank line that ends the head.
std::string Request(const std::string& target, const std::string& host = "127.0.0.1",
                    const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
         extra + "\r\n";
}

// Shared by the client tests: one scripted server, and Cycle with the two results it leaves
// behind. server_ listens only after Serve. The table tests that need a new server for each row
// build a local one and use only Cycle and its results from here.
class ClientTest : public ::testing::Test {
 protected:
  // The scripts are handed over before the server starts, so the first connection already finds
  // its script. A test with one script gets it on every connection; with two, the second
  // connection follows the second script.
  void Serve(std::vector<Script> scripts) {
    server_.SetScripts(std::move(scripts));
    server_.Start();
  }

  // Reads the port from the running server, so Serve must come first. The limits on time keep
  // their defaults unless the test changes them in the returned copy.
  HttpClientTuning Tuning() {
    HttpClientTuning tuning;
    tuning.port = server_.Port();
    return tuning;
  }

  // One report exchange; returns the failure message, or "" on success. The body the
  // client consumed is left in body_.
  std::string Cycle(HttpClient& client, const std::string& url = kUrl,
                    const std::string& host = "127.0.0.1") {
    // Bytes of an earlier cycle must not count towards this one; a failed connect then leaves
    // body_ empty.
    body_.clear();
    // The sink stays installed after Cycle returns and points at this fixture. A test that calls
    // the client directly afterwards still appends to body_, and the client must not be used once
    // the fixture is gone.
    client.SetBodySink([this](std::string_view bytes) { body_.append(bytes); });
    client.SetHost(host);
    std::string failure;
    try {
      client.Connect(-1);
      // Connect and Get share one try block: when the connect fails, no request is attempted and
      // the connect's message becomes the result.
      client.Get(url);
    } catch (const Exception& e) {
      // Only the text is kept. Tests that also check the exception's type, status code or error
      // code call the client directly instead of through Cycle.
      failure = e.Message();
    }
    // This has to be read before the disconnect, which makes Connected() false whatever the answer
    // did to the connection.
    connected_after_get_ = client.Connected();
    // The disconnect also runs after a failure. Some failures leave the connection open, and the
    // next cycle's Connect would then fail with "Already connected."
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    return failure;
  }

  // Copies one connection's events in the order the server recorded them. Connections count from
  // 0, so the first one a test opens is 0.
  std::vector<ServerEvent> EventsOf(int connection) {
    std::vector<ServerEvent> events;
    for (const ServerEvent& event : server_.Events()) {
      if (event.connection == connection) events.push_back(event);
    }
    return events;
  }

  // Tells whether the server saw the client end its sending side on this connection. Wait for the
  // connection to close before asking, because an event not yet recorded reads as false.
  bool SawPeerShutdown(int connection) {
    for (const ServerEvent& event : EventsOf(connection)) {
      if (event.kind == ServerEvent::Kind::kPeerShutdown) return true;
    }
    return false;
  }

  ReportServer server_;
  std::string body_;
  // What Connected() said between Get and Disconnect in the latest Cycle. After a failed connect
  // it holds the state that failure left.
  bool connected_after_get_ = false;
};

// Although the answer allows the connection to be kept, each cycle ends with a disconnect, so two
// cycles on one client make two connections. Connected() is still true right after Get, which
// shows that the client's own disconnect ended the connection and not the answer.
TEST_F(ClientTest, KeepAliveAnswerOneConnectionPerCycle) {
  Serve({test::KeepAliveScript(Answer(200, "OK", "thanks"))});
  HttpClient client(Tuning());
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    EXPECT_EQ(Cycle(client), "");
    EXPECT_EQ(body_, "thanks");
    EXPECT_TRUE(connected_after_get_);
    // The server records what happens while the test goes on, so its record is read only after the
    // connection has closed. The count is a total: cycle 0 waits for one closed connection, cycle
    // 1 for two.
    ASSERT_TRUE(server_.WaitForConnectionsClosed(cycle + 1, 10s));
    EXPECT_EQ(server_.Received(cycle), Request(kUrl));
    // The request arrives in one piece, and the disconnect ends the client's data.
    const auto events = EventsOf(cycle);
    // Guards the index below. The request must be the second event and hold all the bytes; a
    // request sent in two parts could show up as two shorter receive events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1].kind, ServerEvent::Kind::kReceived);
    EXPECT_EQ(events[1].bytes, Request(kUrl));
    EXPECT_TRUE(SawPeerShutdown(cycle));
  }
  EXPECT_EQ(server_.Connections(), 2);
}

// The client remembers "Connection: close" beyond the exchange that brought it. Cycle one uses
// connection 0. In cycle two the connect step opens connection 1, Get drops it and sends the
// request on a new connection 2, which makes three connections for two requests.
TEST_F(ClientTest, ConnectionCloseAnswerMakesTheNextCycleReconnect) {
  Serve({{Step::ReadRequest(), Step::Send(Answer(200, "OK", "ok", "Connection: close\r\n")),
          Step::Close()}});
  HttpClient client(Tuning());
  EXPECT_EQ(Cycle(client), "");
  EXPECT_FALSE(connected_after_get_);
  ASSERT_TRUE(server_.WaitForConnectionsClosed(1, 10s));
  EXPECT_EQ(Cycle(client), "");
  // Three closed connections in total: one from the first cycle and two from the second.
  ASSERT_TRUE(server_.WaitForConnectionsClosed(3, 10s));
  EXPECT_EQ(server_.Connections(), 3);
  EXPECT_EQ(server_.Received(0), Request(kUrl));
  // The connection that the connect step opened is closed before any byte is sent.
  EXPECT_EQ(server_.Received(1), "");
  EXPECT_TRUE(SawPeerShutdown(1));
  EXPECT_EQ(server_.Received(2), Request(kUrl));
}

// A 404 makes Get throw, but only after the body has gone to the sink, and the connection stays
// usable. The exchange is written out here because Cycle would hide the exception's type and
// status code. A normal cycle on the same client then shows that the failure leaves nothing
// behind.
TEST_F(ClientTest, FailureAnswerOnKeptConnectionThenNormalCycle) {
  Serve({test::KeepAliveScript(Answer(404, "Not Found", "missing")),
         test::KeepAliveScript(Answer(200, "OK", "ok"))});
  HttpClient client(Tuning());
  body_.clear();
  client.SetBodySink([this](std::string_view bytes) { body_.append(bytes); });
  client.SetHost("127.0.0.1");
  client.Connect();
  try {
    client.Get(kUrl);
    // Reached only when Get returns normally; without it the test would pass although nothing was
    // thrown.
    ADD_FAILURE() << "the 404 answer did not fail";
  } catch (const EHttpProtocolError& e) {
    EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.StatusCode(), 404);
  }
  // The sink gets the body of a failure answer too, before the exception leaves Get.
  EXPECT_EQ(body_, "missing");
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  ASSERT_TRUE(server_.WaitForConnectionsClosed(1, 10s));
  EXPECT_TRUE(SawPeerShutdown(0));
  EXPECT_EQ(Cycle(client), "");
  EXPECT_EQ(body_, "ok");
  EXPECT_EQ(server_.Received(1), Request(kUrl));
}

// One answer and what the client must make of it. An empty failure means success. The body is what
// reached the sink, which can be non-empty on a failure, and stays_connected is the state before
// the disconnect.
struct AnswerCase {
  const char* label;
  std::string answer;
  bool server_closes;  // the server closes after the answer; otherwise it waits
  std::string failure;
  std::string body;
  bool stays_connected;
};

TEST_F(ClientTest, AnswersTable) {
  // The line limit counts the CR but not the LF. Here "X: " gives 3 bytes, the value 16380 and the
  // CR 1, together 16384, which is accepted. The next line has one more value byte and is refused.
  const std::string line_16384 = "X: " + std::string(16384 - 3 - 1, 'v') + "\r\n";
  const std::string line_16385 = "X: " + std::string(16384 - 3, 'v') + "\r\n";
  // A non-blank Location makes even a 200 or 201 fail with its status line as the message. A body
  // shorter than its Content-Length counts as success when the server closes, while a cut chunked
  // body is a failure. The "chunked" row stops after one trailer line without a blank line, so a
  // client that waited for the blank line would time out. When the server closes inside the head,
  // a 404 still reports its status line, but a 200 gives "Undefined situation".
  const AnswerCase cases[] = {
      {"302 with Location", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/elsewhere\r\n"
       "Content-Length: 0\r\n\r\n", false, "HTTP/1.1 302 Found", "", true},
      {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 304 Not Modified", "", true},
      {"200 with Location", "HTTP/1.1 200 OK\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok",
       false, "HTTP/1.1 200 OK", "ok", true},
      {"201 with Location", "HTTP/1.1 201 Created\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       false, "HTTP/1.1 201 Created", "", true},
      {"200 with blank Location", "HTTP/1.1 200 OK\r\nLocation:  \r\nContent-Length: 2\r\n\r\nok",
       false, "", "ok", true},
      {"204 reads nothing after the head", "HTTP/1.1 204 No Content\r\n\r\nJUNK", false, "", "",
       true},
      {"100 then 200", "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok", false, "", "ok", true},
      {"200 until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "", "all of it", false},
      {"1000 announced, 400 sent", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
       std::string(400, 'b'), true, "", std::string(400, 'b'), false},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "", "", true},
      {"invalid Content-Length reads until close", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab",
       true, "", "ab", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "6 ; ext\r\n world\r\n0\r\nTrailer: x\r\n", false, "", "hello world", true},
      {"chunked spelled in capitals is not chunked", "HTTP/1.1 200 OK\r\n"
       "Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, "",
       "5\r\nhello\r\n0\r\n\r\n", false},
      {"chunked body cut by the server", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhel", true, "Connection Closed Gracefully.", "hel", false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, "", "ok", false},
      {"status code no integer", "HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 abc", "", true},
      {"500 with body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nsad!", false,
       "HTTP/1.1 500 Oops", "sad!", true},
      {"server closes inside the head of a 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true,
       "Undefined situation", "", false},
      {"server closes inside the head of a 404", "HTTP/1.1 404 Not Found\r\nX: 1\r\n", true,
       "HTTP/1.1 404 Not Found", "", false},
      {"server closes inside the status line", "HTTP/1.1 200", true,
       "Connection Closed Gracefully.", "", false},
      {"server closes without answering", "", true, "Connection Closed Gracefully.", "", false},
      {"header line of 16384 bytes", "HTTP/1.1 200 OK\r\n" + line_16384 +
       "Content-Length: 2\r\n\r\nok", false, "", "ok", true},
      {"header line of 16385 bytes", "HTTP/1.1 200 OK\r\n" + line_16385 +
       "Content-Length: 2\r\n\r\nok", false, "Max line length exceeded.", "", true},
      {"status line of 16385 bytes", "HTTP/1.1 200 " + std::string(16384 - 13, 'r') + "\r\n\r\n",
       false, "Max line length exceeded.", "", true},
      {"chunk-size line of 16385 bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
       std::string(16385, '0') + "\r\n", false, "Max line length exceeded.", "", true},
      {"failure body stalls", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nab", false,
       "Read Timeout", "ab", true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row has its own server and client, because a client carries state such as a remembered
    // "Connection: close" or credentials from one exchange into the next.
    ReportServer server;
    Script script{Step::ReadRequest(), Step::Send(c.answer)};
    // With AwaitClose the connection stays open after the answer, so the client has to find the
    // end of the body from the head or the chunks. Without it the script ends after the send and
    // the server's close is what ends the answer.
    if (!c.server_closes) script.push_back(Step::AwaitClose());
    server.SetScript(script);
    server.Start();
    HttpClientTuning tuning;
    tuning.port = server.Port();
    // Shortens the wait in the "failure body stalls" row, where 2 of 10 announced bytes arrive and
    // then nothing more.
    tuning.failure_body_silence_ms = Scaled(300);
    HttpClient client(tuning);
    EXPECT_EQ(Cycle(client), c.failure);
    EXPECT_EQ(body_, c.body);
    EXPECT_EQ(connected_after_get_, c.stays_connected);
    ASSERT_TRUE(server.WaitForConnectionsClosed(1, 10s));
    // One connection and one request also for the rows with a Location: the client reports a
    // redirect and does not follow it.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Received(0), Request(kUrl));
  }
}

// Answers that arrive a byte at a time are read as if they came in one piece: lines,
// heads and chunks are put together across receives.
TEST_F(ClientTest, AnswersArrivingByteByByte) {
  // The rows put line ends, a folded header, chunk sizes, an interim answer and bare line feeds
  // across receive boundaries. Each expects success, so the table has no failure column.
  const struct {
    const char* label;
    std::string answer;
    bool server_closes;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "2\r\nde\r\n0\r\n\r\n", false, "abcde"},
      {"interim then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok", false, "ok"},
      {"until close", "HTTP/1.1 200 OK\n\nbare line feeds", true, "bare line feeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReportServer server;
    // Sends one byte, then waits 1 ms before the next. This makes it likely that the client's
    // receives return partial lines.
    Script script{Step::ReadRequest(), Step::Drip(c.answer, 1)};
    if (!c.server_closes) script.push_back(Step::AwaitClose());
    server.SetScript(script);
    server.Start();
    HttpClientTuning tuning;
    tuning.port = server.Port();
    HttpClient client(tuning);
    EXPECT_EQ(Cycle(client), "");
    EXPECT_EQ(body_, c.body);
    // Only the row without a length or chunks needs the server's close to end its body; the others
    // must leave the connection open.
    EXPECT_EQ(connected_after_get_, !c.server_closes);
  }
}

// A Basic challenge does not make the client repeat the request by itself: each cycle sends one
// request and fails with the status line. What changes is the next request, which carries the
// credentials. A 401 counts only with WWW-Authenticate and a 407 uses the Proxy headers; a 403
// changes nothing even with a Basic challenge.
TEST_F(ClientTest, BasicChallengeAddsCredentialsToEveryLaterRequest) {
  const struct {
    const char* label;
    int code;
    std::string challenge;
    std::string credentials;  // the header sent from the second request on
  } cases[] = {
      {"401 Basic", 401, "WWW-Authenticate: Basic realm=\"r\"\r\n", "Authorization: Basic Og==\r\n"},
      {"401 second challenge Basic", 401,
       "WWW-Authenticate: Digest realm=\"r\"\r\nwww-authenticate: BASIC realm=\"r\"\r\n",
       "Authorization: Basic Og==\r\n"},
      {"401 Digest only", 401, "WWW-Authenticate: Digest realm=\"r\"\r\n", ""},
      {"407 Basic", 407, "Proxy-Authenticate: Basic realm=\"p\"\r\n",
       "Proxy-Authorization: Basic Og==\r\n"},
      {"403 with a Basic challenge", 403, "WWW-Authenticate: Basic realm=\"r\"\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReportServer server;
    const std::string status = "HTTP/1.1 " + std::to_string(c.code) + " Denied";
    server.SetScript(test::KeepAliveScript(status + "\r\n" + c.challenge + "Content-Length: 0\r\n\r\n"));
    server.Start();
    HttpClientTuning tuning;
    tuning.port = server.Port();
    HttpClient client(tuning);
    // Cycle 0 must go out without credentials and cycle 1 with them. Cycle 2 shows that they are
    // kept and, because the whole request is compared, that a repeated challenge does not add the
    // header twice.
    for (int cycle = 0; cycle < 3; ++cycle) {
      EXPECT_EQ(Cycle(client), status);
      ASSERT_TRUE(server.WaitForConnectionsClosed(cycle + 1, 10s));
      EXPECT_EQ(server.Received(cycle), Request(kUrl, "127.0.0.1", cycle == 0 ? "" : c.credentials));
    }
  }
}

// The target is changed only where it must be to stay on one request line: a blank becomes %20,
// and control and high bytes become %XX, so a CR LF in the site cannot start a header line. A
// backslash turns into a slash, and '#' drops itself and all that follows, including the interval.
// An existing '&' or '%' passes as it is, so "b%2" is not escaped again.
TEST_F(ClientTest, RequestTargetAsItArrives) {
  const struct {
    const char* label;
    std::string url;
    std::string target;
  } cases[] = {
      {"empty site", "/ip/auto.php?siteID=&interval=15", "/ip/auto.php?siteID=&interval=15"},
      {"blank encoded", "/ip/auto.php?siteID=a b&interval=15", "/ip/auto.php?siteID=a%20b&interval=15"},
      {"ampersand and percent unchanged", "/ip/auto.php?siteID=a&b%2&interval=15",
       "/ip/auto.php?siteID=a&b%2&interval=15"},
      {"hash cuts", "/ip/auto.php?siteID=a#b&interval=15", "/ip/auto.php?siteID=a"},
      {"backslash", "/ip/auto.php?siteID=a\\b&interval=15", "/ip/auto.php?siteID=a/b&interval=15"},
      {"high bytes and controls", "/ip/auto.php?siteID=\xe9\r\n&interval=15",
       "/ip/auto.php?siteID=%E9%0D%0A&interval=15"},
      {"scheme and host in the site stay in the query", "/ip/auto.php?siteID=http://evil:81/&interval=1",
       "/ip/auto.php?siteID=http://evil:81/&interval=1"},
  };
  Serve({test::KeepAliveScript(Answer(200, "OK", "ok"))});
  HttpClient client(Tuning());
  // One client makes one connection per row, so the row's index is also the index of its
  // connection on the server.
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Cycle(client, c.url), "");
    ASSERT_TRUE(server_.WaitForConnectionsClosed(connection + 1, 10s));
    EXPECT_EQ(server_.Received(connection), Request(c.target));
    ++connection;
  }
}

// These texts must reach the server without a name lookup: localhost in any case, and the numeric
// forms of 127.0.0.1. The last is the address as one number, 127 * 16777216 + 1 = 2130706433. The
// Host header carries the text as given, not the address made from it.
TEST_F(ClientTest, HostTextsWithoutLookup) {
  Serve({test::KeepAliveScript(Answer(200, "OK", "ok"))});
  HttpClient client(Tuning());
  const char* hosts[] = {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.1", "2130706433"};
  int connection = 0;
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Cycle(client, kUrl, host), "");
    ASSERT_TRUE(server_.WaitForConnectionsClosed(connection + 1, 10s));
    EXPECT_EQ(server_.Received(connection), Request(kUrl, host));
    ++connection;
  }
}

// A second Connect must throw without touching the open connection. The Get that follows therefore
// works, and the server counts one connection.
TEST_F(ClientTest, AlreadyConnectedChangesNothing) {
  Serve({test::KeepAliveScript(Answer(200, "OK", "ok"))});
  HttpClient client(Tuning());
  client.SetHost("127.0.0.1");
  client.Connect();
  try {
    client.Connect();
    ADD_FAILURE() << "a second connect did not fail";
  } catch (const EAlreadyConnected& e) {
    EXPECT_EQ(e.Message(), "Already connected.");
  }
  EXPECT_TRUE(client.Connected());
  client.Get(kUrl);
  client.Disconnect();
  ASSERT_TRUE(server_.WaitForConnectionsClosed(1, 10s));
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(server_.Received(0), Request(kUrl));
}

TEST_F(ClientTest, NothingListening) {
  std::uint16_t port;
  {
    // Starting a server and letting it go out of scope yields a port number that had a listener a
    // moment ago and has none now. The number is saved before the server is destroyed.
    ReportServer closed;
    closed.Start();
    port = closed.Port();
  }
  HttpClientTuning tuning;
  tuning.port = port;
  HttpClient client(tuning);
  client.SetHost("127.0.0.1");
  try {
    client.Connect();
    ADD_FAILURE() << "connect did not fail";
  } catch (const ESocketError& e) {
    // The Winsock number is expected on every platform, so the message text is the same in the
    // native and the Windows build.
    EXPECT_EQ(e.ErrorCode(), 10061);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_FALSE(client.Connected());
}

// A host with a control character is refused as not found before any connection is made, although
// the text in front of that character would be a valid host. Otherwise the CR LF in the first host
// would add a header line to the request.
TEST_F(ClientTest, HostWithControlCharacterNeverReachesTheWire) {
  Serve({test::KeepAliveScript(Answer(200, "OK", "ok"))});
  HttpClient client(Tuning());
  EXPECT_EQ(Cycle(client, kUrl, "127.0.0.1\r\nX-Injected: 1"), "Socket Error # 11001\r\nHost not found.");
  // The explicit length of 10 keeps the NUL as the last character. Without it the string would end
  // after the 9 letters of "localhost" and the connect would succeed.
  EXPECT_EQ(Cycle(client, kUrl, std::string("localhost\0", 10)), "Socket Error # 11001\r\nHost not found.");
  // Waits 200 ms for a connection that must not come, so the expected result is false.
  EXPECT_FALSE(server_.WaitForConnections(1, 200ms));
}

// Lookups run only where scripts/test has set up the private network with its own
// resolver (VENKOIP_TEST_RESOLVER=nxdomain), which knows report.venkoip.test as 127.0.0.1
// and answers NXDOMAIN to everything else: a test must never ask the machine's resolver.
TEST_F(ClientTest, LookupsThroughThePrivateResolver) {
  // The variable may be unset, and a std::string must not be built from a null pointer, so the
  // null check comes first.
  const char* resolver = std::getenv("VENKOIP_TEST_RESOLVER");
  if (!resolver || std::string(resolver) != "nxdomain") {
    GTEST_SKIP() << "no private resolver (run through scripts/test)";
  }
  Serve({test::KeepAliveScript(Answer(200, "OK", "ok"))});
  HttpClient client(Tuning());
  EXPECT_EQ(Cycle(client, kUrl, "Report.Venkoip.Test"), "");
  ASSERT_TRUE(server_.WaitForConnectionsClosed(1, 10s));
  // The name is looked up without regard to case, but the Host header keeps the capitals as they
  // were given.
  EXPECT_EQ(server_.Received(0), Request(kUrl, "Report.Venkoip.Test"));
  // Nothing is cut from a host text: a port, a scheme, a path or a blank at either end makes it an
  // unknown name, even when the rest would resolve.
  for (const char* host : {"no-such-host.invalid", "report.venkoip.test:80",
                           "http://report.venkoip.test", "localhost:80", "127.0.0.1:80",
                           "localhost/ip", " localhost", "report.venkoip.test "}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Cycle(client, kUrl, host), "Socket Error # 11001\r\nHost not found.");
  }
  // The one connection of the successful cycle is still the only one after all the refused names.
  EXPECT_FALSE(server_.WaitForConnections(2, 200ms));
}

// --- Bounds on time and memory ---------------------------------------------------------

TEST_F(ClientTest, SilentServerFailsWithReadTimeout) {
  // The server takes the request and then says nothing while it keeps the connection open, so only
  // the client's own silence limit can end the exchange.
  Serve({{Step::ReadRequest(), Step::AwaitClose()}});
  HttpClientTuning tuning = Tuning();
  tuning.read_silence_ms = 400;
  HttpClient client(tuning);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Cycle(client), "Read Timeout");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound is 10 ms under the 400 ms limit, because timers may fire slightly early. The
  // upper bound is wide and only catches a wait that the limit does not end.
  EXPECT_GE(elapsed, 390ms);
  EXPECT_LT(elapsed, std::chrono::milliseconds(Scaled(10000)));
  ASSERT_TRUE(server_.WaitForConnectionsClosed(1, 10s));
}

TEST_F(ClientTest, DripFeedEndsAtTheRequestDeadline) {
  // One byte every 50 ms never leaves a silence of 500 ms; only the overall limit ends it.
  Serve({{Step::ReadRequest(), Step::Drip("HTTP/1.1 200 OK\r\n" + std::string(10000, 'x'), 50)}});
  // The full text has 10017 bytes and would take over 8 minutes at 50 ms each. The status line is
  // complete after about 850 ms, so the 1500 ms deadline falls inside an unfinished header line.
  // Both limits report "Read Timeout", and the elapsed time tells which one ended the exchange.
  HttpClientTuning tuning = Tuning();
  tuning.read_silence_ms = Scaled(500);
  tuning.request_deadline_ms = 1500;
  HttpClient client(tuning);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Cycle(client), "Read Timeout");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1490ms);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500 + Scaled(10000)));
}

// Each repeated line is far below the line limit and data keeps coming, so neither the line limit
// nor the silence limit applies. The cap on the whole head has to stop the client, with a message
// of its own.
TEST_F(ClientTest, EndlessHeaderLinesHitTheHeadCap) {
  Serve({{Step::ReadRequest(), Step::Send("HTTP/1.1 200 OK\r\n"),
          Step::Repeat("X-Endless: 0123456789abcdef\r\n")}});
  HttpClient client(Tuning());
  EXPECT_EQ(Cycle(client), "Header block too large.");
  ASSERT_TRUE(server_.WaitForConnectionsClosed(1, 10s));
}

// Bodies without an end, one for each way a body's length is found. In the chunked row, size 400
// is hexadecimal for the 1024 bytes that follow. The huge length does not fit in 32 bits, so it
// also shows that the client counts in a wider type.
TEST_F(ClientTest, EndlessBodiesAreConsumedUntilTheDeadline) {
  const struct {
    const char* label;
    std::string head;
    std::string repeated;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400\r\n" + std::string(1024, 'c') + "\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n", std::string(1024, 'u')},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 9000000000000\r\n\r\n",
       std::string(1024, 'l')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReportServer server;
    server.SetScript({Step::ReadRequest(), Step::Send(c.head), Step::Repeat(c.repeated)});
    server.Start();
    HttpClientTuning tuning;
    tuning.port = server.Port();
    tuning.request_deadline_ms = 1500;
    HttpClient client(tuning);
    std::size_t consumed = 0;
    client.SetHost("127.0.0.1");
    // Counts the bytes instead of storing them, so the test itself does not grow with an endless
    // body.
    client.SetBodySink([&](std::string_view bytes) { consumed += bytes.size(); });
    client.Connect();
    // The clock starts after the connect, so the bounds below cover Get alone.
    const auto start = std::chrono::steady_clock::now();
    try {
      client.Get(kUrl);
      ADD_FAILURE() << "an endless body ended";
    } catch (const EReadTimeout& e) {
      EXPECT_EQ(e.Message(), "Read Timeout");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    client.Disconnect();
    EXPECT_GE(elapsed, 1490ms);
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500 + Scaled(10000)));
    // Far more than any buffer of the client holds went through the body sink.
    EXPECT_GT(consumed, 256u * 1024u);
    ASSERT_TRUE(server.WaitForConnectionsClosed(1, 10s));
  }
}

// --- Hostile servers --------------------------------------------------------------------
// What a peer can do to the client that Winsock and BSD sockets treat differently: urgent
// (out-of-band) bytes, a peer that never reads, resets, a slow accept, an answer before the
// request. The same rows run natively and as the Windows build under Wine.

// The sockets the kernel holds for this process, where the kernel shows them (Linux:
// the "socket:[...]" entries of /proc/self/fd); none elsewhere.
std::optional<int> KernelSockets() {
  std::error_code error;
  // Without a readable /proc/self/fd the result is nullopt, not 0, and the caller then skips its
  // comparisons with the kernel. The descriptor that the listing itself may open is a folder and
  // not a socket, so it does not change the count.
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return std::nullopt;
  int count = 0;
  for (const auto& entry : entries) {
    // Under Wine the folder is listed too, but its links cannot be read.
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error) return std::nullopt;
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    if (target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Each row runs one exchange against a hostile server and a normal one with the same client. It
// checks the failure, the time it took and that no socket is left open in the process, which holds
// the server's sockets as well as the client's.
TEST_F(ClientTest, HostileServersTable) {
  constexpr int kSilenceMs = 500;
  constexpr int kDeadlineMs = 1500;
  // A hostile server keeps up its behaviour this long and then gives up by itself: far
  // past every row's bound, so a client that waits for the server fails its bound rather
  // than hanging the program.
  const int patience = kDeadlineMs + Scaled(4000);
  const std::vector<test::HostileRow> rows = test::HostileRows(kSilenceMs, kDeadlineMs, patience);
  const bool wine = test::UnderWine();
  for (const test::HostileRow& row : rows) {
    SCOPED_TRACE(row.label);
    ReportServer server;
    // The first connection gets the hostile script, the second a normal answer.
    server.SetScripts({row.script, test::KeepAliveScript(Answer(200, "OK", "ok"))});
    server.Start();
    // The server's listener is open; every other socket of the row must be closed at its end.
    const int sockets_before = net::OpenSockets();
    const std::optional<int> kernel_before = KernelSockets();
    if (kernel_before) {
      // Checks that the program's own count and the kernel's agree before the row starts, so a
      // difference at the end comes from the row.
      EXPECT_EQ(*kernel_before, sockets_before);
    }

    HttpClientTuning tuning;
    tuning.port = server.Port();
    tuning.read_silence_ms = kSilenceMs;
    tuning.failure_body_silence_ms = kSilenceMs;
    tuning.request_deadline_ms = kDeadlineMs;
    HttpClient client(tuning);
    // The site's length sets the size of the request, so a row can make it as large as its
    // server's behaviour needs.
    const std::string url = "/ip/auto.php?siteID=" + std::string(row.site_bytes, 's') + "&interval=15";
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = Cycle(client, url);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A row can name a different message for Wine. Without one, the same message is expected
    // everywhere.
    EXPECT_EQ(failure, wine && row.failure_under_wine ? *row.failure_under_wine : row.failure);
    EXPECT_EQ(body_, row.body);
    EXPECT_FALSE(client.Connected());
    // Timers may end a wait a fraction of a millisecond early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(row.ends_at_ms - 10));
    EXPECT_LT(elapsed, std::chrono::milliseconds(row.ends_at_ms + Scaled(1500)));

    // The same client goes on as if nothing had happened.
    EXPECT_EQ(Cycle(client), "");
    EXPECT_EQ(body_, "ok");
    // The hostile server may hold its connection until its patience runs out, so the wait allows
    // for that and 10 s more. Both connections must be closed before the sockets are counted, or
    // the server's own would look like a leak.
    ASSERT_TRUE(server.WaitForConnectionsClosed(2, std::chrono::milliseconds(patience) + 10s));
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Received(1), Request(kUrl));
    EXPECT_EQ(net::OpenSockets(), sockets_before);
    if (kernel_before) {
      EXPECT_EQ(KernelSockets(), sockets_before);
    }
  }
}

// A code without a text gives an empty string, and the full message still has its number and line
// break: code 0 gives "Socket Error # 0" followed by CR LF.
TEST(SocketErrorTexts, OwnTableForEveryCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {11001, "Host not found."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10065, "No route to host."},
      {10051, "Network is unreachable."},
      {10050, "Network is down."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10058, "Cannot send or receive after socket is closed."},
      {11002, ""},
      {10035, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(SocketErrorText(c.code), c.text);
    EXPECT_EQ(ESocketError(c.code).Message(),
              "Socket Error # " + std::to_string(c.code) + "\r\n" + c.text);
  }
}

}  // namespace
}  // namespace venkoip
