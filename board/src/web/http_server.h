// The board listener's HTTP/1.1 server: one handler for every request, bounded against
// hostile clients in connections, bytes and time (the bounds are in http_server.cpp, each
// with its reason).
//
// Why our own: the packaged HTTP library bounds each read but not a whole request head nor
// the number of its header lines, and serves from a fixed pool of four threads; one client
// could grow the board to gigabytes with endless header lines, and four slow ones could
// keep the operator from the page and /metrics. The model here is plain: an accept thread
// and one thread per connection up to a cap, each on a non-blocking socket that it waits on
// with poll() for the time left to its current deadline, so no wait outlives a bound.
//
// TLS is OpenSSL's, which writes to the socket with write(): the program must ignore
// SIGPIPE (main does), or a client that goes away mid-answer ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "reception/endpoint.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/tls.h"

namespace venkoip::board {

struct HttpServerOptions {
  std::optional<TlsCertificate> tls;  // HTTPS when given, plain HTTP otherwise
};

// Answers one request: `response` starts as 200 with no header and no body. The handler runs
// on the connection's thread; an exception it throws becomes a 500.
using HttpHandler = std::function<void(const HttpRequest& request, HttpResponse& response)>;

class HttpServer {
 public:
  // Binds now and loads the TLS files; throws std::runtime_error when either fails (see
  // open_listener and TlsContext for the messages). Serves after Start().
  HttpServer(const Endpoint& endpoint, HttpServerOptions options, HttpHandler handler);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Start();
  // Stops accepting, ends every connection (a handler already running finishes first, its
  // answer is not sent) and joins every thread. Idempotent.
  void Stop();

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void AcceptLoop();
  void Admit(int fd, const IpAddress& peer);
  void Serve(Connection& connection);
  void Converse(Connection& connection);
  void SetReading(Connection& connection, bool reading, Clock::time_point since);
  void ReapFinished();  // under mutex_

  std::optional<TlsContext> tls_;
  HttpHandler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // written by Stop() to end the accept thread's wait
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;  // under mutex_
};

}  // namespace venkoip::board
