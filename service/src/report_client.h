#pragma once
// The four steps through which a report cycle drives the HTTP client (IdHTTP1).
// The real client is HttpClient (report_request.h); tests substitute a recording fake.

#include <string>

namespace venkoip {

class ReportClient {
 public:
  virtual ~ReportClient() = default;
  // Target of the next connection and value of the "Host" header; no network activity.
  virtual void SetHost(const std::string& host) = 0;
  // Opens the connection to Host, port 80. timeout_ms -1 (or 0): the system's own limit.
  virtual void Connect(int timeout_ms = -1) = 0;
  // GET of a relative URL; the answer's body is read to its end and discarded.
  virtual void Get(const std::string& url) = 0;
  // Closes the connection if one is open; never fails.
  virtual void Disconnect() noexcept = 0;
};

}  // namespace venkoip
