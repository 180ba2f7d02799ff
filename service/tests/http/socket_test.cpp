// The socket layer's time limits, and the client's reconnect limit, against a listener
// whose accept queue is full: the system then drops the connection attempt's SYN, so the
// attempt neither succeeds nor fails until the client gives up.

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "report_request.h"
#include "support/report_server.h"

namespace venkoip {
namespace {

using namespace std::chrono_literals;

constexpr net::Ipv4Address kLoopback = 0x7F000001;

int Scaled(int ms) { return static_cast<int>(ms * test::TimeScale()); }

// A listener with an accept queue of one place, which `filler` takes.
class FullListener {
 public:
  FullListener() {
    EXPECT_EQ(net::Listen(kLoopback, 0, 0, &listener_, &port_), 0);
  }
  ~FullListener() {
    for (net::SocketHandle s : held_) net::CloseSocket(s);
    net::CloseSocket(listener_);
  }
  // Connects and keeps the connection unaccepted, filling the queue.
  void Fill() {
    net::SocketHandle filler;
    ASSERT_EQ(net::OpenTcpSocket(&filler), 0);
    ASSERT_EQ(net::Connect(filler, kLoopback, port_, 0, 0, nullptr), 0);
    held_.push_back(filler);
  }
  std::uint16_t Port() const { return port_; }
  net::SocketHandle Listener() const { return listener_; }

 private:
  net::SocketHandle listener_ = net::kNoSocket;
  std::uint16_t port_ = 0;
  std::vector<net::SocketHandle> held_;
};

TEST(Socket, ConnectWithTimeLimitGivesUp) {
  FullListener full;
  full.Fill();
  net::SocketHandle socket;
  ASSERT_EQ(net::OpenTcpSocket(&socket), 0);
  bool timed_out = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net::Connect(socket, kLoopback, full.Port(), 500, 125, &timed_out), net::kWsaTimedOut);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  net::CloseSocket(socket);
  EXPECT_TRUE(timed_out);
  EXPECT_GE(elapsed, 490ms);
  EXPECT_LT(elapsed, std::chrono::milliseconds(500 + Scaled(5000)));
}

TEST(Socket, ReceiveWithTimeLimit) {
  test::ReportServer server;
  server.SetScript({test::Step::AwaitClose()});
  server.Start();
  net::SocketHandle socket;
  ASSERT_EQ(net::OpenTcpSocket(&socket), 0);
  ASSERT_EQ(net::Connect(socket, kLoopback, server.Port(), 0, 0, nullptr), 0);
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  const net::IoResult result = net::Receive(socket, buffer, sizeof buffer, 200);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, 0);
  // A wait may end a fraction of a millisecond early: timers round.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  net::CloseSocket(socket);
}

// After a "Connection: close" answer the next cycle reconnects within the connect limit;
// a server that lets the connect step in but not the second connection makes the
// request fail with "Connect timed out.".
TEST(Socket, ReconnectAfterCloseAnswerTimesOut) {
  FullListener listener;
  std::thread first_cycle_server([&] {
    net::SocketHandle connection;
    ASSERT_EQ(net::Accept(listener.Listener(), Scaled(10000), &connection), 0);
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const net::IoResult got = net::Receive(connection, buffer, sizeof buffer, Scaled(10000));
      if (got.bytes == 0) break;
      received.append(buffer, got.bytes);
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    net::Send(connection, answer.data(), answer.size(), -1);
    net::CloseSocket(connection);
  });
  HttpClientTuning tuning;
  tuning.port = listener.Port();
  tuning.connect_timeout_ms = 600;
  HttpClient client(tuning);
  client.SetHost("localhost");
  client.Connect();
  client.Get("/ip/auto.php?siteID=s&interval=1");
  client.Disconnect();
  first_cycle_server.join();

  // The connect step's connection takes the one place in the queue and is closed by the
  // reuse rule without being accepted; the second connection finds the queue full.
  client.Connect();
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Get("/ip/auto.php?siteID=s&interval=1");
    ADD_FAILURE() << "the reconnect did not time out";
  } catch (const EConnectTimeout& e) {
    EXPECT_EQ(e.Message(), "Connect timed out.");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(client.Connected());
  EXPECT_GE(elapsed, 590ms);
  EXPECT_LT(elapsed, std::chrono::milliseconds(600 + Scaled(5000)));
}

}  // namespace
}  // namespace venkoip
