#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <climits>
#include <mutex>

namespace venkoip::net {
namespace {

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

// Waits for the socket to become readable (or writable); returns 1 when ready, 0 on
// time-out, -1 on error. A timeout below 0 waits without limit.
int WaitFor(SocketHandle socket, bool write, int timeout_ms, bool* failed = nullptr) {
  fd_set ready;
  fd_set broken;
  FD_ZERO(&ready);
  FD_ZERO(&broken);
  FD_SET(ToSocket(socket), &ready);
  FD_SET(ToSocket(socket), &broken);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int count = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &broken,
                           timeout_ms < 0 ? nullptr : &limit);
  if (count == SOCKET_ERROR) return -1;
  if (failed) *failed = FD_ISSET(ToSocket(socket), &broken);
  return count > 0 ? 1 : 0;
}

int PendingError(SocketHandle socket) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &size) != 0) {
    return WSAGetLastError();
  }
  return error;
}

void SetBlocking(SocketHandle socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  ioctlsocket(ToSocket(socket), FIONBIO, &non_blocking);
}

int Clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// With a time limit (timeout_ms 0 or more), waits until the socket is ready for a receive
// (or a send); false when the wait failed or the time ran out, with that outcome in result.
bool AwaitReady(SocketHandle socket, bool write, int timeout_ms, IoResult& result) {
  if (timeout_ms < 0) return true;
  const int ready = WaitFor(socket, write, timeout_ms);
  if (ready < 0) result.error = WSAGetLastError();
  if (ready == 0) result.timed_out = true;
  return ready > 0;
}

// The outcome of a recv or send that returned `count`.
IoResult Transferred(int count) {
  IoResult result;
  if (count == SOCKET_ERROR) {
    result.error = WSAGetLastError();
  } else {
    result.bytes = static_cast<std::size_t>(count);
  }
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
  *socket = static_cast<SocketHandle>(made);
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
  const auto* target = reinterpret_cast<const sockaddr*>(&to);
  if (timeout_ms <= 0) {
    if (::connect(ToSocket(socket), target, sizeof to) == 0) return 0;
    return WSAGetLastError();
  }
  SetBlocking(socket, false);
  if (::connect(ToSocket(socket), target, sizeof to) == 0) {
    SetBlocking(socket, true);
    return 0;
  }
  const int started = WSAGetLastError();
  if (started != WSAEWOULDBLOCK) {
    SetBlocking(socket, true);
    return started;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool failed = false;
    const int ready = WaitFor(socket, true, step_ms, &failed);
    if (ready < 0) return WSAGetLastError();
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

IoResult Receive(SocketHandle socket, char* buffer, std::size_t capacity, int timeout_ms) {
  IoResult result;
  if (!AwaitReady(socket, false, timeout_ms, result)) return result;
  return Transferred(::recv(ToSocket(socket), buffer, Clamp(capacity), 0));
}

IoResult Send(SocketHandle socket, const char* data, std::size_t size, int timeout_ms) {
  IoResult result;
  if (!AwaitReady(socket, true, timeout_ms, result)) return result;
  return Transferred(::send(ToSocket(socket), data, Clamp(size), 0));
}

void ShutdownSend(SocketHandle socket) noexcept { ::shutdown(ToSocket(socket), SD_SEND); }

void CloseSocket(SocketHandle socket, bool reset) noexcept {
  if (reset) {
    const linger abort{1, 0};
    setsockopt(ToSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  }
  ::closesocket(ToSocket(socket));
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

int Accept(SocketHandle listener, int timeout_ms, SocketHandle* socket) {
  const int ready = WaitFor(listener, false, timeout_ms);
  if (ready < 0) return WSAGetLastError();
  if (ready == 0) return kWsaTimedOut;
  const SOCKET made = ::accept(ToSocket(listener), nullptr, nullptr);
  if (made == INVALID_SOCKET) return WSAGetLastError();
  *socket = static_cast<SocketHandle>(made);
  return 0;
}

void SleepMs(int ms) noexcept { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace venkoip::net
