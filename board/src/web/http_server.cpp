#include "web/http_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "web/stream.h"

namespace venkoip::board {

namespace {

// Connections served at once, each on its own thread. The listener is for an operator, a
// few scripts and a metrics scraper: 64 is far above what they use, and still few threads.
// A connection beyond it makes room by closing the connection that has waited longest for
// a request (a slow or idle client: a real one sends its request at once). Refusing the
// newcomer instead would let 64 slow clients keep everyone else out for as long as they
// care to reconnect; this way they must outpace every newcomer. Only when all 64 are busy
// answering is the newcomer refused (503).
constexpr std::size_t kMaxConnections = 64;
// A request head, through its blank line: far above what a browser sends (a few cookies
// and credentials), and what one connection's buffer may hold before its head is refused.
constexpr std::size_t kHeadCap = 16 * 1024;
// A request body (Content-Length only): the operator's actions are a few short fields.
constexpr std::size_t kBodyCap = 16 * 1024;
// The whole request (and before the first, the TLS handshake) must arrive within this,
// counted from the connection's start or from the previous answer: a client that drips a
// byte now and then cannot hold a connection for longer.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A keep-alive connection that starts no new request within this is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// An answer must be taken by the client within this: a page of every site may be large,
// but a client that stops reading must not hold its thread.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// The server's own refusals (400, 408, 431, ...) are short and sent only if the client
// takes them at once.
constexpr auto kRefusalTimeout = std::chrono::seconds(1);
// New connections taken per wake-up of the accept thread, then it checks for a stop.
constexpr int kAcceptsPerWake = 16;
// After the process ran out of descriptors, the accept thread waits this long before it
// tries again rather than spin on a failing accept.
constexpr int kAcceptBackoffMs = 100;

constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

struct HttpServer::Connection {
  int fd = -1;  // closed by its thread, under mutex_; shut down by others to end it
  IpAddress peer;
  std::thread thread;
  // Under mutex_: whether it waits for a request (or the TLS handshake), since when, and
  // whether it was ended to make room or its thread is done.
  bool reading = true;
  Clock::time_point since;
  bool evicted = false;
  bool done = false;
};

HttpServer::HttpServer(const Endpoint& endpoint, HttpServerOptions options, HttpHandler handler)
    : handler_(std::move(handler)) {
  if (options.tls) tls_.emplace(*options.tls);
  listen_fd_ = open_listener(endpoint, "the board");
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int error = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("board listener: eventfd: ") + std::strerror(error));
  }
}

HttpServer::~HttpServer() {
  Stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void HttpServer::Start() {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::Stop() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  // No connection comes any more. Shutting a socket down wakes its thread from any wait
  // (the next read sees the end, the next write fails); the descriptor stays its thread's
  // to close.
  std::list<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
    ending.swap(connections_);
  }
  for (auto& connection : ending) connection->thread.join();
}

void HttpServer::AcceptLoop() {
  pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  bool backoff = false;
  while (!stopping_) {
    if (backoff) {
      ::poll(&waits[1], 1, kAcceptBackoffMs);
    } else {
      ::poll(waits, 2, -1);
    }
    backoff = false;
    for (int i = 0; i < kAcceptsPerWake && !stopping_; ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        backoff = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        break;
      }
      Admit(fd, peer_address(peer));
    }
  }
}

void HttpServer::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      // Its thread has set `done` as its last step: the join returns at once.
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Admit(int fd, const IpAddress& peer) {
  std::lock_guard lock(mutex_);
  ReapFinished();
  const auto live = std::count_if(connections_.begin(), connections_.end(),
                                  [](const auto& c) { return !c->evicted; });
  if (static_cast<std::size_t>(live) >= kMaxConnections) {
    Connection* oldest = nullptr;
    for (auto& c : connections_) {
      if (c->reading && !c->evicted && (oldest == nullptr || c->since < oldest->since)) {
        oldest = c.get();
      }
    }
    if (oldest == nullptr) {
      // Every connection is being answered. A TLS client cannot read a plain answer.
      if (!tls_) {
        const std::string refusal = RefusalBytes(503);
        [[maybe_unused]] auto sent =
            ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(fd);
      return;
    }
    oldest->evicted = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
  }
  auto connection = std::make_unique<Connection>();
  Connection* c = connection.get();
  c->fd = fd;
  c->peer = peer;
  c->since = Clock::now();
  connections_.push_back(std::move(connection));
  try {
    c->thread = std::thread([this, c] { Serve(*c); });
  } catch (const std::system_error&) {
    connections_.pop_back();
    ::close(fd);
  }
}

void HttpServer::SetReading(Connection& connection, bool reading, Clock::time_point since) {
  std::lock_guard lock(mutex_);
  connection.reading = reading;
  connection.since = since;
}

void HttpServer::Serve(Connection& connection) {
  // A thread's entry: nothing escapes it.
  try {
    Converse(connection);
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  ::close(connection.fd);
  connection.fd = -1;
  connection.done = true;
}

void HttpServer::Converse(Connection& connection) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = tls_->Accept(connection.fd);
    if (ssl == nullptr) return;
  }
  Stream stream(connection.fd, ssl);
  Clock::time_point start = Clock::now();
  if (!stream.Handshake(start + kRequestTimeout)) return;

  const RequestLimits limits{kHeadCap, kBodyCap};
  std::string buffer;  // at most a head and a body: kHeadCap + kBodyCap bytes
  char chunk[8192];
  bool answered = false;
  for (;;) {
    // Waiting for a request: from the start, or from the previous answer.
    SetReading(connection, true, start);
    const Deadline deadline = start + kRequestTimeout;
    const Deadline idle_deadline = start + kIdleTimeout;
    std::size_t scanned = 0;
    bool continued = false;
    Assembly assembly = AssembleRequest(buffer, scanned, limits);
    while (assembly.state == Assembly::State::kNeedMore) {
      if (assembly.expects_continue && !continued) {
        if (!stream.WriteAll(kContinue, deadline)) return;
        continued = true;
      }
      const bool idle = answered && buffer.empty();
      const std::size_t room = std::min(sizeof chunk, kHeadCap + kBodyCap - buffer.size());
      const long got = stream.ReadSome(chunk, room, idle ? idle_deadline : deadline);
      if (got == 0) return;
      if (got < 0) {
        // An idle keep-alive connection simply ends; a request begun and not finished in
        // time is told so.
        if (!idle) stream.WriteAll(RefusalBytes(408), Clock::now() + kRefusalTimeout);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      assembly = AssembleRequest(buffer, scanned, limits);
    }
    if (assembly.state == Assembly::State::kRefused) {
      stream.WriteAll(RefusalBytes(assembly.status), Clock::now() + kRefusalTimeout);
      return;
    }

    SetReading(connection, false, Clock::now());
    HttpRequest& request = assembly.request;
    request.peer = connection.peer;
    buffer.erase(0, assembly.consumed);
    HttpResponse response;
    try {
      handler_(request, response);
    } catch (...) {
      response = HttpResponse{};
      response.status = 500;
      response.Set("The board could not answer this request.\n", "text/plain; charset=utf-8");
    }
    const bool close = assembly.closes_after || stopping_ || response.close;
    const std::string bytes = SerializeResponse(response, close, request.method == "HEAD");
    // The wait for the next request counts from before the answer is written: whatever the
    // client does after reading it comes later, so a connection answered earlier has
    // always waited longer.
    const Clock::time_point answered_at = Clock::now();
    if (!stream.WriteAll(bytes, answered_at + kWriteTimeout) || close) return;
    answered = true;
    start = answered_at;
  }
}

}  // namespace venkoip::board
