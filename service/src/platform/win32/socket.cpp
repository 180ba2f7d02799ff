#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>

namespace venkoip::net {
namespace {

std::atomic<int> open_sockets{0};

// Windows Sockets 2.2 is started at the first use of a socket and left running until
// the process ends, as the process's other network users expect.
void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET ToSocket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// What a wait is for. Only a connection attempt asks select's exception set, where Windows
// reports a failed non-blocking connect; for receiving and sending it is never asked, since
// a pending urgent byte marks the socket there and would end the wait with nothing to read.
enum class Await { kReceive, kSend, kConnect };

// The one timed wait of the layer: waits at most timeout_ms (below 0: without limit) until
// the socket is ready for `what`. Returns 1 when ready, 0 on time-out, -1 on error
// (WSAGetLastError() tells which).
int WaitFor(SocketHandle socket, Await what, int timeout_ms) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(ToSocket(socket), &ready);
  FD_SET(ToSocket(socket), &failed);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int count = select(0, what == Await::kReceive ? &ready : nullptr,
                           what == Await::kReceive ? nullptr : &ready,
                           what == Await::kConnect ? &failed : nullptr,
                           timeout_ms < 0 ? nullptr : &limit);
  if (count == SOCKET_ERROR) return -1;
  return count > 0 ? 1 : 0;
}

// The end of a call's time: timeout_ms from now, or none when it is below 0.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : unlimited_(timeout_ms < 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // Milliseconds left, rounded up; 0 once the time is up; -1 without a limit.
  int Left() const {
    if (unlimited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

int PendingError(SocketHandle socket) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &size) != 0) {
    return WSAGetLastError();
  }
  return error;
}

// Every socket of the layer is non-blocking from creation to close, so that no call can
// wait anywhere but in WaitFor, with its time limit.
int MakeNonBlocking(SocketHandle socket) {
  u_long non_blocking = 1;
  if (ioctlsocket(ToSocket(socket), FIONBIO, &non_blocking) != 0) return WSAGetLastError();
  return 0;
}

int Clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// The outcome of a wait that did not find the socket ready.
IoResult NotReady(int ready) {
  IoResult result;
  if (ready < 0) result.error = WSAGetLastError();
  if (ready == 0) result.timed_out = true;
  return result;
}

// The outcome of a recv or send that returned `count`, or nothing when it would have had
// to wait (WSAEWOULDBLOCK).
std::optional<IoResult> Transferred(int count) {
  IoResult result;
  if (count != SOCKET_ERROR) {
    result.bytes = static_cast<std::size_t>(count);
    return result;
  }
  result.error = WSAGetLastError();
  if (result.error == WSAEWOULDBLOCK) return std::nullopt;
  return result;
}

}  // namespace

int LookupIpv4(const std::string& name, Ipv4Address* address) {
  EnsureStarted();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo's error numbers are the Windows Sockets ones (11001 for an unknown host).
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (code != 0) return code;
  int result = kWsaNoData;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    *address = ntohl(in->sin_addr.s_addr);
    result = 0;
    break;
  }
  freeaddrinfo(found);
  return result;
}

int OpenTcpSocket(SocketHandle* socket) {
  EnsureStarted();
  const SOCKET made = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (made == INVALID_SOCKET) return WSAGetLastError();
  if (const int error = MakeNonBlocking(made)) {
    ::closesocket(made);
    return error;
  }
  *socket = static_cast<SocketHandle>(made);
  open_sockets.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int SetNoDelay(SocketHandle socket, bool on) {
  const BOOL value = on ? TRUE : FALSE;
  if (setsockopt(ToSocket(socket), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

int Connect(SocketHandle socket, Ipv4Address address, std::uint16_t port, int timeout_ms,
            int step_ms, bool* timed_out) {
  if (timed_out) *timed_out = false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  const int started = WSAGetLastError();
  if (started != WSAEWOULDBLOCK) return started;
  if (timeout_ms <= 0) {
    // No limit of its own: the attempt ends when the system ends it.
    if (WaitFor(socket, Await::kConnect, -1) < 0) return WSAGetLastError();
    return PendingError(socket);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int ready = WaitFor(socket, Await::kConnect, step_ms);
    if (ready < 0) return WSAGetLastError();
    if (ready > 0) return PendingError(socket);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms)) {
      if (timed_out) *timed_out = true;
      return kWsaTimedOut;
    }
  }
}

IoResult Receive(SocketHandle socket, char* buffer, std::size_t capacity, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  for (;;) {
    const int ready = WaitFor(socket, Await::kReceive, deadline.Left());
    if (ready <= 0) return NotReady(ready);
    // Ready with nothing to take (a wake-up without data): wait again in the time left.
    if (auto got = Transferred(::recv(ToSocket(socket), buffer, Clamp(capacity), 0))) return *got;
  }
}

IoResult Send(SocketHandle socket, const char* data, std::size_t size, int timeout_ms) {
  // A send that finds room goes at once (the usual case: one system call); one that finds
  // none waits for room in the time left and tries again.
  const Deadline deadline(timeout_ms);
  for (;;) {
    if (auto sent = Transferred(::send(ToSocket(socket), data, Clamp(size), 0))) return *sent;
    const int ready = WaitFor(socket, Await::kSend, deadline.Left());
    if (ready <= 0) return NotReady(ready);
  }
}

void ShutdownSend(SocketHandle socket) noexcept { ::shutdown(ToSocket(socket), SD_SEND); }

void CloseSocket(SocketHandle socket, bool reset) noexcept {
  if (reset) {
    const linger abort{1, 0};
    setsockopt(ToSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  }
  if (::closesocket(ToSocket(socket)) == 0) open_sockets.fetch_sub(1, std::memory_order_relaxed);
}

int Listen(Ipv4Address address, std::uint16_t port, int backlog, SocketHandle* socket,
           std::uint16_t* bound_port) {
  SocketHandle listener = kNoSocket;
  if (const int error = OpenTcpSocket(&listener)) return error;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address);
  int size = sizeof at;
  if (::bind(ToSocket(listener), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(ToSocket(listener), backlog) != 0 ||
      ::getsockname(ToSocket(listener), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    const int error = WSAGetLastError();
    CloseSocket(listener);
    return error;
  }
  *socket = listener;
  *bound_port = ntohs(at.sin_port);
  return 0;
}

int AwaitConnection(SocketHandle listener, int timeout_ms) {
  const int ready = WaitFor(listener, Await::kReceive, timeout_ms);
  if (ready < 0) return WSAGetLastError();
  return ready == 0 ? kWsaTimedOut : 0;
}

int Accept(SocketHandle listener, int timeout_ms, SocketHandle* socket) {
  if (const int error = AwaitConnection(listener, timeout_ms)) return error;
  const SOCKET made = ::accept(ToSocket(listener), nullptr, nullptr);
  if (made == INVALID_SOCKET) {
    // The connection went away between the wait and the accept.
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? kWsaTimedOut : error;
  }
  // An accepted socket takes the listener's mode; set it all the same.
  if (const int error = MakeNonBlocking(made)) {
    ::closesocket(made);
    return error;
  }
  *socket = static_cast<SocketHandle>(made);
  open_sockets.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

IoResult SendUrgent(SocketHandle socket, char byte) {
  if (auto sent = Transferred(::send(ToSocket(socket), &byte, 1, MSG_OOB))) return *sent;
  return NotReady(0);
}

int OpenSockets() noexcept { return open_sockets.load(std::memory_order_relaxed); }

void SleepMs(int ms) noexcept { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace venkoip::net
