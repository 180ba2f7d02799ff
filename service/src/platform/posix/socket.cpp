#include "platform/socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace venkoip::net {
namespace {

std::atomic<int> open_sockets{0};

// The client's failure texts are keyed by Windows Sockets numbers, so the native errors
// are translated here. Most Windows Sockets numbers are 10000 plus the classic BSD errno
// value, but Linux numbers its errno values differently, hence the table.
int WsaFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Linux reports a send on a connection that the peer has reset as EPIPE; Windows
    // reports the reset itself.
    case EPIPE: return 10054;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return kWsaSystemCallFailure;
  }
}

int LastError() { return WsaFromErrno(errno); }

int ToFd(SocketHandle socket) { return static_cast<int>(socket); }

// Waits for the events on the socket; returns 1 when ready, 0 on time-out, -1 on error
// (errno set). A timeout below 0 waits without limit. Interrupted waits resume with the
// time that is left.
int WaitFor(SocketHandle socket, short events, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd entry{ToFd(socket), events, 0};
    const int ready = poll(&entry, 1, wait);
    if (ready >= 0) return ready;
    if (errno != EINTR) return -1;
  }
}

// The outcome of a wait that did not find the socket ready.
IoResult NotReady(int ready) {
  IoResult result;
  if (ready < 0) result.error = LastError();
  if (ready == 0) result.timed_out = true;
  return result;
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
  socklen_t size = sizeof error;
  if (getsockopt(ToFd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return LastError();
  return WsaFromErrno(error);
}

void SetBlocking(SocketHandle socket, bool blocking) {
  const int flags = fcntl(ToFd(socket), F_GETFL);
  fcntl(ToFd(socket), F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

int LookupError(int code) {
  switch (code) {
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_NODATA: return kWsaNoData;
    case EAI_ADDRFAMILY: return kWsaNoData;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_MEMORY: return 10055;
    case EAI_SYSTEM: return LastError();
    default: return kWsaNoRecovery;
  }
}

}  // namespace

int LookupIpv4(const std::string& name, Ipv4Address* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (code != 0) return LookupError(code);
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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return LastError();
  *socket = static_cast<SocketHandle>(fd);
  open_sockets.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int SetNoDelay(SocketHandle socket, bool on) {
  const int value = on ? 1 : 0;
  if (setsockopt(ToFd(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return LastError();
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
  const auto* target = reinterpret_cast<const sockaddr*>(&to);
  if (timeout_ms <= 0) {
    if (::connect(ToFd(socket), target, sizeof to) == 0) return 0;
    if (errno != EINTR) return LastError();
    // An interrupted connect goes on in the background; wait for its outcome.
    if (WaitFor(socket, POLLOUT, -1) < 0) return LastError();
    return PendingError(socket);
  }
  SetBlocking(socket, false);
  if (::connect(ToFd(socket), target, sizeof to) == 0) {
    SetBlocking(socket, true);
    return 0;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    const int error = LastError();
    SetBlocking(socket, true);
    return error;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int ready = WaitFor(socket, POLLOUT, step_ms);
    if (ready < 0) return LastError();
    if (ready > 0) {
      SetBlocking(socket, true);
      return PendingError(socket);
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms)) {
      if (timed_out) *timed_out = true;
      return kWsaTimedOut;
    }
  }
}

// Receives and sends never block in the system call (MSG_DONTWAIT): they wait only in
// WaitFor, with the time left. The socket itself stays blocking, which saves the connect
// step a wait of its own.
IoResult Receive(SocketHandle socket, char* buffer, std::size_t capacity, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  IoResult result;
  for (;;) {
    const int ready = WaitFor(socket, POLLIN, deadline.Left());
    if (ready <= 0) return NotReady(ready);
    ssize_t got;
    do {
      got = ::recv(ToFd(socket), buffer, capacity, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
      result.bytes = static_cast<std::size_t>(got);
      return result;
    }
    // Ready with nothing to take (a wake-up without data): wait again in the time left.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.error = LastError();
      return result;
    }
  }
}

IoResult Send(SocketHandle socket, const char* data, std::size_t size, int timeout_ms) {
  // A send that finds room goes at once (the usual case: one system call); one that finds
  // none waits for room in the time left and tries again. MSG_NOSIGNAL: a peer that has
  // gone must give an error, not end the process.
  const Deadline deadline(timeout_ms);
  IoResult result;
  for (;;) {
    const ssize_t sent = ::send(ToFd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      result.bytes = static_cast<std::size_t>(sent);
      return result;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.error = LastError();
      return result;
    }
    const int ready = WaitFor(socket, POLLOUT, deadline.Left());
    if (ready <= 0) return NotReady(ready);
  }
}

void ShutdownSend(SocketHandle socket) noexcept { ::shutdown(ToFd(socket), SHUT_WR); }

void CloseSocket(SocketHandle socket, bool reset) noexcept {
  if (reset) {
    const linger abort{1, 0};
    setsockopt(ToFd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  if (::close(ToFd(socket)) == 0) open_sockets.fetch_sub(1, std::memory_order_relaxed);
}

int Listen(Ipv4Address address, std::uint16_t port, int backlog, SocketHandle* socket,
           std::uint16_t* bound_port) {
  SocketHandle listener = kNoSocket;
  if (const int error = OpenTcpSocket(&listener)) return error;
  // Lets a test bind the same fixed port again at once after an earlier run.
  const int yes = 1;
  setsockopt(ToFd(listener), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address);
  socklen_t size = sizeof at;
  if (::bind(ToFd(listener), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(ToFd(listener), backlog) != 0 ||
      ::getsockname(ToFd(listener), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    const int error = LastError();
    CloseSocket(listener);
    return error;
  }
  // An accept after the wait must not block if the connection has gone meanwhile.
  SetBlocking(listener, false);
  *socket = listener;
  *bound_port = ntohs(at.sin_port);
  return 0;
}

int AwaitConnection(SocketHandle listener, int timeout_ms) {
  const int ready = WaitFor(listener, POLLIN, timeout_ms);
  if (ready < 0) return LastError();
  return ready == 0 ? kWsaTimedOut : 0;
}

int Accept(SocketHandle listener, int timeout_ms, SocketHandle* socket) {
  if (const int error = AwaitConnection(listener, timeout_ms)) return error;
  const int fd = ::accept4(ToFd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The connection went away between the wait and the accept.
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWsaTimedOut : LastError();
  }
  *socket = static_cast<SocketHandle>(fd);
  open_sockets.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

IoResult SendUrgent(SocketHandle socket, char byte) {
  IoResult result;
  const ssize_t sent = ::send(ToFd(socket), &byte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    result.error = LastError();
  } else {
    result.bytes = static_cast<std::size_t>(sent);
  }
  return result;
}

int OpenSockets() noexcept { return open_sockets.load(std::memory_order_relaxed); }

void SleepMs(int ms) noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace venkoip::net
