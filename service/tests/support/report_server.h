#pragma once
// A scripted report server for tests: it listens on an IPv4 loopback address, follows a
// script on every connection it accepts, and records every connection event and every
// byte it receives, with a monotonic time stamp. It runs in the test's own process on
// its own threads (one for accepting, one per connection) over the project's socket
// layer, so the same server serves the native tests, the Windows tests under Wine and
// a native end-to-end harness that watches a real service on 127.0.0.1:80.
//
// Typical use:
//   ReportServer server({.port = 0});
//   server.SetScript({Step::ReadRequest(), Step::Send(Answer(200, "OK", "ok")), Step::AwaitClose()});
//   server.Start();                       // returns once the socket listens: the ready signal
//   ... client connects to 127.0.0.1:server.Port() ...
//   server.WaitForConnectionsClosed(1, deadline);
//   EXPECT_EQ(server.Received(0), "GET / HTTP/1.1\r\n...");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace venkoip::test {

// One step of a connection's script. Steps run in order; when a step finds that the
// client has ended the connection (or reset it), the script stops and the event is
// recorded. A script that ends without a Close step closes the connection.
struct Step {
  enum class Kind {
    kReadRequest,  // receive until a blank line ends a request head (CR LF CR LF)
    kReadBytes,    // one receive of at most interval_ms bytes, leaving the rest unread
    kSend,         // send the bytes
    kDrip,         // send the bytes one at a time, interval_ms apart
    kRepeat,       // send the bytes again and again, interval_ms apart, until the client
                   // stops taking them or closes (endless header lines, endless body)
    kWait,         // pause interval_ms, receiving and recording what arrives meanwhile
    kAwaitClose,   // receive until the client ends the connection (or interval_ms pass)
    kShutdownSend, // end the server's sending side; the connection stays open
    kClose,        // close the connection in an orderly way
    kReset,        // close the connection with a reset
    kSendUrgent,   // send one byte as TCP urgent (out-of-band) data
    kHold,         // keep the connection for interval_ms without reading or sending (a
                   // peer that never reads: the client's sends fill the socket buffers)
    kReadSlowly,   // receive at most 64 KiB every interval_ms until the client ends the
                   // connection (a slow reader: room to send comes, but little at a time)
    kSlowAccept,   // as the first step: the connection waits interval_ms in the listen
                   // queue before it is accepted (the client is connected meanwhile)
  };
  Kind kind;
  std::string bytes;
  int interval_ms = 0;

  static Step ReadRequest() { return {Kind::kReadRequest, {}, 0}; }
  // Closing with received bytes left unread makes the system reset the connection, on
  // every platform (Wine does not turn a zero linger time into a reset).
  static Step ReadBytes(int count) { return {Kind::kReadBytes, {}, count}; }
  static Step Send(std::string bytes) { return {Kind::kSend, std::move(bytes), 0}; }
  static Step Drip(std::string bytes, int interval_ms) {
    return {Kind::kDrip, std::move(bytes), interval_ms};
  }
  // With interval 0 the bytes are sent in batches of a few KiB.
  static Step Repeat(std::string bytes, int interval_ms = 0) {
    return {Kind::kRepeat, std::move(bytes), interval_ms};
  }
  static Step Wait(int ms) { return {Kind::kWait, {}, ms}; }
  // Waits for the client to end the connection; limit_ms < 0 waits as long as the
  // server runs.
  static Step AwaitClose(int limit_ms = -1) { return {Kind::kAwaitClose, {}, limit_ms}; }
  static Step ShutdownSend() { return {Kind::kShutdownSend, {}, 0}; }
  static Step Close() { return {Kind::kClose, {}, 0}; }
  static Step Reset() { return {Kind::kReset, {}, 0}; }
  static Step SendUrgent(char byte) { return {Kind::kSendUrgent, std::string(1, byte), 0}; }
  static Step Hold(int ms) { return {Kind::kHold, {}, ms}; }
  static Step ReadSlowly(int interval_ms) { return {Kind::kReadSlowly, {}, interval_ms}; }
  static Step SlowAccept(int ms) { return {Kind::kSlowAccept, {}, ms}; }
};

using Script = std::vector<Step>;

// A ready-made answer: "HTTP/1.1 <code> <reason>", the extra header lines (each ending in
// CR LF), a Content-Length for the body, the empty line and the body.
std::string Answer(int code, const std::string& reason, const std::string& body,
                   const std::string& extra_headers = {});
// The usual keep-alive exchange: read the request, answer 200 with a length, wait for
// the client to close.
Script KeepAliveScript(const std::string& answer);

// Something that happened on a connection, in the order the server saw it.
struct ServerEvent {
  enum class Kind {
    kAccepted,      // the connection was accepted
    kReceived,      // bytes arrived (bytes holds them)
    kPeerShutdown,  // the client ended its sending side (a receive returned 0)
    kPeerReset,     // a receive or send failed (error holds the number, e.g. 10054)
    kServerClosed,  // the server closed the connection (script end, Close or Reset)
  };
  Kind kind;
  int connection;        // 0 for the first accepted connection, then 1, 2, ...
  std::int64_t time_ns;  // venkoip::net::MonotonicNanos() (CLOCK_MONOTONIC_RAW on Linux)
  std::string bytes;
  int error = 0;
};

class ReportServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // dotted IPv4 address to listen on
    std::uint16_t port = 0;             // 0: any free port; Port() tells which
    int backlog = 16;
  };

  explicit ReportServer(Options options);
  ReportServer() : ReportServer(Options{}) {}
  ~ReportServer();  // stops the server
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // The script for every connection (replaces earlier scripts). Default: KeepAliveScript
  // with a 200 answer and body "ok". May be called while the server runs; a connection
  // takes its script when it is accepted.
  void SetScript(Script script);
  // Connection i follows scripts[i]; connections after the last follow the last one.
  void SetScripts(std::vector<Script> scripts);

  // Binds and listens, then starts accepting. Returns once the socket listens (the
  // ready signal); throws std::runtime_error naming the error number if it cannot.
  void Start();
  // Stops accepting, ends every connection's script (closing its socket) and joins the
  // threads. Waits that are part of scripts are cut short. Safe to call twice.
  void Stop();
  // Stops listening (new connections are refused) but lets running scripts go on.
  void StopListening();

  std::uint16_t Port() const { return port_; }

  // Snapshots of what has been recorded so far.
  std::vector<ServerEvent> Events() const;
  int Connections() const;                  // connections accepted
  std::string Received(int connection) const;  // all bytes received on that connection
  bool Closed(int connection) const;        // the connection has ended (either side)

  // Wait until the predicate over the events holds or the timeout passes (the timeout is
  // multiplied by the environment variable VENKOIP_TEST_TIME_SCALE, default 1). Return
  // whether it holds.
  bool WaitUntil(const std::function<bool(const std::vector<ServerEvent>&)>& predicate,
                 std::chrono::milliseconds timeout) const;
  bool WaitForConnections(int count, std::chrono::milliseconds timeout) const;
  // Waits until `count` connections have been accepted and all of them have ended.
  bool WaitForConnectionsClosed(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(int index, net::SocketHandle socket, Script script);
  bool RunStep(int index, net::SocketHandle socket, const Step& step);
  bool ReceiveInto(int index, net::SocketHandle socket, int timeout_ms, std::string* seen);
  bool SendAll(int index, net::SocketHandle socket, const std::string& bytes);
  bool PauseMs(int ms);
  void Record(ServerEvent::Kind kind, int connection, std::string bytes = {}, int error = 0);
  Script ScriptFor(int index) const;

  Options options_;
  std::uint16_t port_ = 0;
  net::SocketHandle listener_ = net::kNoSocket;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<Script> scripts_;
  std::vector<ServerEvent> events_;
  bool stopping_ = false;
  bool listening_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// The scale factor for test deadlines: VENKOIP_TEST_TIME_SCALE, default 1.
double TimeScale();

// Whether this Windows program runs under Wine rather than Windows (false on every other
// platform). Tests use it where Wine is known to differ from Windows.
bool UnderWine();

}  // namespace venkoip::test
