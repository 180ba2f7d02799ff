// A connection's bytes, plain or through TLS, read and written with a deadline: a
// non-blocking socket and poll() on the time left, so no call waits past the deadline it was
// given whatever the client does (sends nothing, reads nothing, drips).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace venkoip::board {

using Deadline = std::chrono::steady_clock::time_point;

class Stream {
 public:
  // `fd` is a connected non-blocking socket, not owned. `ssl` (owned; nullptr for plain
  // HTTP) is already set to that socket.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The TLS handshake (true at once for plain HTTP): whether it completed before the
  // deadline.
  bool Handshake(Deadline deadline);

  // Reads at most `size` bytes: how many (> 0), 0 when the stream ended (the client closed,
  // a TLS error, the socket was shut down), -1 when the deadline came first.
  long ReadSome(char* buffer, std::size_t size, Deadline deadline);

  // Writes every byte before the deadline, or returns false.
  bool WriteAll(std::string_view bytes, Deadline deadline);

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace venkoip::board
