// A minimal HTTP/1.1 client on raw sockets, so the tests send exactly the bytes they mean
// (including malformed ones) and see exactly what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace venkoip::board::test {

struct Answer {
  int status = 0;        // 0: no answer (connection ended or timed out first)
  std::string head;      // status line and fields
  std::string body;
  bool closed = false;   // the server ended the connection after the answer
};

// A connected client socket to 127.0.0.1:port, from source address `from` (any 127.x.y.z).
class Connection {
 public:
  Connection(std::uint16_t port, const std::string& from = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Send(const std::string& bytes);
  // Reads one answer (head, then a body of Content-Length bytes), within `deadline`.
  Answer Read(std::chrono::milliseconds deadline);
  // Whether the server ended the connection within `deadline` (end of stream or reset).
  bool WaitClosed(std::chrono::milliseconds deadline);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer
};

// One request on a fresh connection.
Answer Exchange(std::uint16_t port, const std::string& request,
                std::chrono::milliseconds deadline, const std::string& from = "127.0.0.1");

// The service's report request for this target, with "Connection: close" if asked.
std::string ReportRequest(const std::string& site_query, int interval, bool close = false);
// GET path on the board listener; the body, or nothing if the status is not `status`.
std::optional<std::string> BoardGet(std::uint16_t port, const std::string& path, int status = 200);
// Every site /api/sites lists (loopback, no credentials), page after page from the first:
// the array of site objects, in the list's order. Empty if a page is not answered 200.
nlohmann::json AllSites(std::uint16_t port);

}  // namespace venkoip::board::test
