#include "web/stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace venkoip::board {

namespace {

// OpenSSL counts in int: larger reads and writes go in parts of this size.
constexpr std::size_t kMaxTlsCall = 1 << 30;

// Waits until `fd` is ready for `events` (or has an error or hang-up, which the next call
// reports); false when the deadline came first.
bool WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call on the socket fails too
  }
}

// After a TLS call that did not complete: waits for what OpenSSL needs. 1: try again, 0:
// the stream is over, -1: the deadline came.
int WaitForTls(SSL* ssl, int result, int fd, Deadline deadline) {
  const int error = SSL_get_error(ssl, result);
  // OpenSSL's per-thread error queue would otherwise keep this connection's errors.
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) return WaitReady(fd, POLLIN, deadline) ? 1 : -1;
  if (error == SSL_ERROR_WANT_WRITE) return WaitReady(fd, POLLOUT, deadline) ? 1 : -1;
  return 0;  // SSL_ERROR_ZERO_RETURN (closed), SSL_ERROR_SYSCALL, SSL_ERROR_SSL
}

}  // namespace

Stream::~Stream() {
  if (ssl_ == nullptr) return;
  // One close_notify if it fits in the socket now; never waited for.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
  SSL_free(ssl_);
}

bool Stream::Handshake(Deadline deadline) {
  if (ssl_ == nullptr) return true;
  // A TLS connection begins with a handshake record (byte 0x16); a request in plain HTTP
  // begins with its method's capital letters. That mistake (http:// for https://) is told in
  // plain HTTP, as common servers do, rather than answered by a dropped connection.
  unsigned char first = 0;
  for (;;) {
    const ssize_t got = ::recv(fd_, &first, 1, MSG_PEEK);
    if (got == 1) break;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd_, POLLIN, deadline)) return false;
  }
  if (first >= 'A' && first <= 'Z') {
    static constexpr std::string_view kPlain =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 23\r\nConnection: close\r\n\r\nthis port speaks HTTPS\n";
    for (std::string_view rest = kPlain; !rest.empty();) {
      const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        rest.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(fd_, POLLOUT, deadline)) break;
      } else {
        break;
      }
    }
    return false;
  }
  for (;;) {
    const int result = SSL_accept(ssl_);
    if (result == 1) return true;
    if (WaitForTls(ssl_, result, fd_, deadline) != 1) return false;
  }
}

long Stream::ReadSome(char* buffer, std::size_t size, Deadline deadline) {
  if (ssl_ != nullptr) {
    // SSL_read is always tried before waiting on the socket: bytes OpenSSL already holds
    // (SSL_pending) are taken at once, never left waiting for the socket to say more.
    for (;;) {
      const int result = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, kMaxTlsCall)));
      if (result > 0) return result;
      const int next = WaitForTls(ssl_, result, fd_, deadline);
      if (next != 1) return next;
    }
  }
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (!WaitReady(fd_, POLLIN, deadline)) return -1;
  }
}

bool Stream::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      // Partial writes are enabled (tls.cpp), so a write may take a part and the rest
      // follows from a moved pointer.
      const int result =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min(bytes.size(), kMaxTlsCall)));
      if (result > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(result));
      } else if (WaitForTls(ssl_, result, fd_, deadline) != 1) {
        return false;
      }
      continue;
    }
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace venkoip::board
