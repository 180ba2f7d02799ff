/*
 * Plays scripted servers against a client under test and keeps a log of what happens on the wire.
 * Start() opens the listener and runs AcceptLoop() on one thread, which gives each accepted socket
 * a worker thread in Serve(); that walks through the script and leaves most step kinds to
 * RunStep(). The threads report through Record(), which appends to events_ under mutex_ and wakes
 * the waiters on changed_. The query and wait methods work from that log alone. Stop() sets
 * stopping_, which the loops check between slices, and then joins the threads.
 */
#include "support/report_server.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "platform/monotonic.h"

namespace venkoip::test {
namespace {

// Every blocking wait of the server is cut into slices this long, so that Stop() ends
// scripts that wait, drip or repeat without delay.
constexpr int kSliceMs = 20;

net::Ipv4Address ParseDotted(const std::string& text) {
  net::Ipv4Address address = 0;
  int parts = 0;
  std::uint32_t part = 0;
  bool digits = false;
  for (char c : text + ".") {
    // The limit is tested before the digit is added, so part stays at 2559 or less and cannot
    // overflow; a value such as 256 is then refused at the next character.
    if (c >= '0' && c <= '9' && part <= 255) {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
      digits = true;
    } else if (c == '.' && digits && part <= 255 && parts < 4) {
      address = address << 8 | part;
      ++parts;
      part = 0;
      digits = false;
    } else {
      throw std::runtime_error("ReportServer: not a dotted IPv4 address: " + text);
    }
  }
  // Too few parts, as in "1.2.3", get through the loop and are caught only here.
  if (parts != 4) throw std::runtime_error("ReportServer: not a dotted IPv4 address: " + text);
  return address;
}

}  // namespace

double TimeScale() {
  const char* text = std::getenv("VENKOIP_TEST_TIME_SCALE");
  if (!text || !*text) return 1.0;
  const double scale = std::atof(text);
  // atof gives 0 for text that is no number, so such text, like zero or a negative value, falls
  // back to 1.
  return scale > 0 ? scale : 1.0;
}

std::string Answer(int code, const std::string& reason, const std::string& body,
                   const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Script KeepAliveScript(const std::string& answer) {
  return {Step::ReadRequest(), Step::Send(answer), Step::AwaitClose()};
}

ReportServer::ReportServer(Options options) : options_(std::move(options)) {
  scripts_ = {KeepAliveScript(Answer(200, "OK", "ok"))};
}

// Destroying a std::thread that is still joinable ends the program, so the threads must be joined
// first.
ReportServer::~ReportServer() { Stop(); }

void ReportServer::SetScript(Script script) { SetScripts({std::move(script)}); }

void ReportServer::SetScripts(std::vector<Script> scripts) {
  // ScriptFor() relies on at least one script: with an empty list its size() - 1 would wrap
  // around.
  if (scripts.empty()) throw std::invalid_argument("ReportServer: no script");
  std::lock_guard lock(mutex_);
  scripts_ = std::move(scripts);
}

Script ReportServer::ScriptFor(int index) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a running connection keeps its script when SetScripts() replaces the list.
  // With two scripts, index 5 gives min(5, 1) = 1, the last one.
  return scripts_[std::min<std::size_t>(static_cast<std::size_t>(index), scripts_.size() - 1)];
}

void ReportServer::Start() {
  const int error = net::Listen(ParseDotted(options_.address), options_.port, options_.backlog,
                                &listener_, &port_);
  if (error != 0) {
    throw std::runtime_error("ReportServer: cannot listen on " + options_.address + ":" +
                             std::to_string(options_.port) + ", error " + std::to_string(error));
  }
  {
    // The flags must be set before the thread starts, or AcceptLoop() could see listening_ still
    // false and end at once.
    std::lock_guard lock(mutex_);
    listening_ = true;
    stopping_ = false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ReportServer::StopListening() {
  {
    std::lock_guard lock(mutex_);
    listening_ = false;
  }
  // Joined without holding mutex_, which AcceptLoop() needs to see the flag. A kSlowAccept pause
  // under way is waited out here, since only stopping_ cuts it short.
  if (acceptor_.joinable()) acceptor_.join();
}

void ReportServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor is joined before workers_ is touched: it is the thread that adds to the vector,
  // which has no lock of its own.
  StopListening();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void ReportServer::AcceptLoop() {
  int index = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!listening_ || stopping_) break;
    }
    // Fetched before the accept, because a kSlowAccept step has to act while the connection is
    // still queued. Each round fetches it again, so a new script also reaches a server that is
    // idle.
    const Script script = ScriptFor(index);
    if (!script.empty() && script.front().kind == Step::Kind::kSlowAccept) {
      // Leaves the connection in the listen queue for a while after it arrives.
      if (net::AwaitConnection(listener_, kSliceMs) != 0) continue;
      // A false result means the server is stopping; the check at the top of the loop then ends
      // it.
      if (!PauseMs(script.front().interval_ms)) continue;
    }
    net::SocketHandle socket = net::kNoSocket;
    if (net::Accept(listener_, kSliceMs, &socket) != 0) continue;
    // Recorded before the worker starts, so that kAccepted comes before every other event of the
    // connection.
    Record(ServerEvent::Kind::kAccepted, index);
    workers_.emplace_back([this, index, socket, script] {
      Serve(index, socket, script);
    });
    ++index;
  }
  // The listener is closed by the thread that waits on it, so it cannot vanish during an accept.
  net::CloseSocket(listener_);
  listener_ = net::kNoSocket;
}

void ReportServer::Serve(int index, net::SocketHandle socket, Script script) {
  // Holds what was received beyond the last request head. Bytes that arrive during other steps are
  // recorded but do not get in here.
  std::string unread;
  bool reset = false;
  for (const Step& step : script) {
    if (step.kind == Step::Kind::kClose) break;
    if (step.kind == Step::Kind::kReset) {
      reset = true;
      break;
    }
    if (step.kind == Step::Kind::kReadRequest) {
      bool open = true;
      std::size_t end;
      // The buffer is searched before receiving, so a second request that came along with the
      // first is found without waiting for more bytes.
      while ((end = unread.find("\r\n\r\n")) == std::string::npos &&
             (open = ReceiveInto(index, socket, -1, &unread))) {
      }
      if (!open) break;
      // Removes the head and its blank line: in "GET / HTTP/1.1\r\n\r\nGET" end is 14, so 18 bytes
      // go and "GET" stays for the next kReadRequest.
      unread.erase(0, end + 4);
      continue;
    }
    if (!RunStep(index, socket, step)) break;
  }
  // Every way out of the script leads here, so an accepted socket is closed once, and
  // kServerClosed is recorded after the close.
  net::CloseSocket(socket, reset);
  Record(ServerEvent::Kind::kServerClosed, index);
}

// Returns true when the script may go on to its next step, false when the connection has ended or
// the server is stopping.
bool ReportServer::RunStep(int index, net::SocketHandle socket, const Step& step) {
  std::string ignored;
  switch (step.kind) {
    case Step::Kind::kSend:
      return SendAll(index, socket, step.bytes);
    case Step::Kind::kDrip:
      for (char c : step.bytes) {
        if (!SendAll(index, socket, std::string(1, c)) || !PauseMs(step.interval_ms)) {
          return false;
        }
      }
      return true;
    case Step::Kind::kReadBytes: {
      // Here interval_ms is a byte count. At least 1 is needed, as a receive of 0 bytes is taken
      // below for the client's shutdown.
      std::string buffer(static_cast<std::size_t>(std::max(step.interval_ms, 1)), '\0');
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) return false;
        }
        const net::IoResult got = net::Receive(socket, buffer.data(), buffer.size(), kSliceMs);
        if (got.error != 0) {
          Record(ServerEvent::Kind::kPeerReset, index, {}, got.error);
          return false;
        }
        if (got.timed_out) continue;
        if (got.bytes == 0) {
          Record(ServerEvent::Kind::kPeerShutdown, index);
          return false;
        }
        Record(ServerEvent::Kind::kReceived, index, buffer.substr(0, got.bytes));
        return true;
      }
    }
    case Step::Kind::kRepeat: {
      // Without an interval, short bytes are joined into a batch of at least 4096: a 6-byte line
      // is repeated 683 times, giving 4098 bytes.
      std::string batch = step.bytes;
      while (step.interval_ms == 0 && !step.bytes.empty() && batch.size() < 4096) batch += step.bytes;
      for (;;) {
        if (!SendAll(index, socket, batch)) return false;
        // A zero-time receive notices a client that has ended the connection even while
        // the kernel still takes the bytes.
        if (!ReceiveInto(index, socket, 0, &ignored)) return false;
        if (step.interval_ms > 0 && !PauseMs(step.interval_ms)) return false;
      }
    }
    case Step::Kind::kWait:
    case Step::Kind::kAwaitClose: {
      // kAwaitClose with a negative limit has no deadline; end is then computed but not consulted.
      const bool bounded = step.kind == Step::Kind::kWait || step.interval_ms >= 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.interval_ms);
      while (!bounded || std::chrono::steady_clock::now() < end) {
        int slice = kSliceMs;
        if (bounded) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              end - std::chrono::steady_clock::now());
          slice = static_cast<int>(std::min<std::int64_t>(left.count(), kSliceMs));
          // The clock can pass end after the loop's test. A negative slice must not reach
          // ReceiveInto(), which would take it as a wait without limit.
          if (slice < 0) slice = 0;
        }
        if (!ReceiveInto(index, socket, slice, &ignored)) return false;
      }
      return true;
    }
    case Step::Kind::kSendUrgent: {
      const net::IoResult sent = net::SendUrgent(socket, step.bytes.front());
      if (sent.error != 0) {
        Record(ServerEvent::Kind::kPeerReset, index, {}, sent.error);
        return false;
      }
      return true;
    }
    case Step::Kind::kHold:
      // Nothing is received meanwhile, so a client that closes goes unnoticed until a later step
      // or the end of the script.
      return PauseMs(step.interval_ms);
    case Step::Kind::kReadSlowly:
      for (;;) {
        if (!ReceiveInto(index, socket, -1, &ignored) || !PauseMs(step.interval_ms)) return false;
        ignored.clear();
      }
    case Step::Kind::kShutdownSend:
      net::ShutdownSend(socket);
      return true;
    // A kSlowAccept step arrives here after AcceptLoop() has already acted on it; anywhere but
    // first in the script it does nothing.
    default:
      return true;
  }
}

// One receive, waiting at most timeout_ms (< 0: until something happens or the server
// stops). Records what it sees. Returns false when the connection has ended or the
// server is stopping.
bool ReportServer::ReceiveInto(int index, net::SocketHandle socket, int timeout_ms,
                               std::string* seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    int slice = kSliceMs;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      slice = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kSliceMs));
    }
    char buffer[65536];
    const net::IoResult got = net::Receive(socket, buffer, sizeof buffer, slice);
    if (got.error != 0) {
      Record(ServerEvent::Kind::kPeerReset, index, {}, got.error);
      return false;
    }
    if (!got.timed_out && got.bytes == 0) {
      Record(ServerEvent::Kind::kPeerShutdown, index);
      return false;
    }
    if (got.bytes > 0) {
      std::string bytes(buffer, got.bytes);
      seen->append(bytes);
      Record(ServerEvent::Kind::kReceived, index, std::move(bytes));
      return true;
    }
    // Tested after the receive, so a timeout of 0 still makes one attempt. The result true says
    // that the connection is still open, not that bytes came.
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= end) return true;
  }
}

bool ReportServer::SendAll(int index, net::SocketHandle socket, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    const net::IoResult sent = net::Send(socket, bytes.data() + done, bytes.size() - done, kSliceMs);
    if (sent.error != 0) {
      Record(ServerEvent::Kind::kPeerReset, index, {}, sent.error);
      return false;
    }
    // A send may take only part of the bytes; the next round continues behind them.
    done += sent.bytes;
  }
  return true;
}

bool ReportServer::PauseMs(int ms) {
  std::unique_lock lock(mutex_);
  // Returns true when the full time has passed and false when the server stops. Record() notifies
  // changed_ too, and the predicate sends the pause back to sleep after such a wake-up.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void ReportServer::Record(ServerEvent::Kind kind, int connection, std::string bytes, int error) {
  {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock, so the order of events_ agrees with the time stamps.
    events_.push_back({kind, connection, net::MonotonicNanos(), std::move(bytes), error});
  }
  changed_.notify_all();
}

std::vector<ServerEvent> ReportServer::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int ReportServer::Connections() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const ServerEvent& event : events_) count += event.kind == ServerEvent::Kind::kAccepted;
  return count;
}

std::string ReportServer::Received(int connection) const {
  std::lock_guard lock(mutex_);
  std::string bytes;
  for (const ServerEvent& event : events_) {
    if (event.connection == connection && event.kind == ServerEvent::Kind::kReceived) {
      bytes += event.bytes;
    }
  }
  return bytes;
}

bool ReportServer::Closed(int connection) const {
  std::lock_guard lock(mutex_);
  for (const ServerEvent& event : events_) {
    // A client's shutdown or reset alone does not count: the result turns true once Serve() has
    // closed the socket.
    if (event.connection == connection && event.kind == ServerEvent::Kind::kServerClosed) {
      return true;
    }
  }
  return false;
}

bool ReportServer::WaitUntil(const std::function<bool(const std::vector<ServerEvent>&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(timeout * TimeScale());
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must use the events passed to it; calling Events()
  // or Received() from it would lock the mutex twice. It is tested before the first wait, so
  // events already recorded count.
  return changed_.wait_for(lock, scaled, [&] { return predicate(events_); });
}

bool ReportServer::WaitForConnections(int count, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [count](const std::vector<ServerEvent>& events) {
        int accepted = 0;
        for (const ServerEvent& event : events) accepted += event.kind == ServerEvent::Kind::kAccepted;
        return accepted >= count;
      },
      timeout);
}

bool ReportServer::WaitForConnectionsClosed(int count, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [count](const std::vector<ServerEvent>& events) {
        int accepted = 0;
        int closed = 0;
        for (const ServerEvent& event : events) {
          accepted += event.kind == ServerEvent::Kind::kAccepted;
          closed += event.kind == ServerEvent::Kind::kServerClosed;
        }
        // All accepted connections must be closed, not just the first count: with count 1, two
        // accepted and one closed, the wait goes on.
        return accepted >= count && closed >= accepted;
      },
      timeout);
}

}  // namespace venkoip::test
