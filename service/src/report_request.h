#pragma once
// HttpClient: the HTTP/1.1 client behind IdHTTP1. It carries one report request per
// cycle over its own sockets: set host, connect, GET of a relative URL, disconnect. The
// answer's body is consumed as it arrives and never held whole; reading is bounded in
// time (see HttpClientTuning) and the answer head in size (http_parse.h), so no server
// can hold the calling thread or exhaust memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "http_parse.h"
#include "platform/socket.h"
#include "report_client.h"

namespace venkoip {

// The client's failures. Each carries its exact message.
class EHttpClientError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EHttpClientError"; }
};

// "Already connected."
class EAlreadyConnected : public EHttpClientError {
 public:
  EAlreadyConnected() : EHttpClientError("Already connected.") {}
  const char* ClassName() const noexcept override { return "EAlreadyConnected"; }
};

// "Cannot allocate socket."
class ESocketAllocation : public EHttpClientError {
 public:
  ESocketAllocation() : EHttpClientError("Cannot allocate socket.") {}
  const char* ClassName() const noexcept override { return "ESocketAllocation"; }
};

// A lookup, connect, send or receive refused by the system: "Socket Error # %d" CR LF and
// the client's own text for the Windows Sockets number (empty for numbers it has none for).
class ESocketError : public EHttpClientError {
 public:
  explicit ESocketError(int error_code);
  int ErrorCode() const noexcept { return error_code_; }
  const char* ClassName() const noexcept override { return "ESocketError"; }

 private:
  int error_code_;
};

// The client's text for a Windows Sockets error number; empty when it has none.
std::string_view SocketErrorText(int error_code);

// "Connect timed out."
class EConnectTimeout : public EHttpClientError {
 public:
  EConnectTimeout() : EHttpClientError("Connect timed out.") {}
  const char* ClassName() const noexcept override { return "EConnectTimeout"; }
};

// "Connection Closed Gracefully."
class EConnectionClosed : public EHttpClientError {
 public:
  EConnectionClosed() : EHttpClientError("Connection Closed Gracefully.") {}
  const char* ClassName() const noexcept override { return "EConnectionClosed"; }
};

// "Max line length exceeded."
class ELineTooLong : public EHttpClientError {
 public:
  ELineTooLong() : EHttpClientError("Max line length exceeded.") {}
  const char* ClassName() const noexcept override { return "ELineTooLong"; }
};

// "Header block too large." An answer head longer than http::kMaxHeadBytes.
class EHeadTooLarge : public EHttpClientError {
 public:
  EHeadTooLarge() : EHttpClientError("Header block too large.") {}
  const char* ClassName() const noexcept override { return "EHeadTooLarge"; }
};

// "Read Timeout": too long a silence, or the request step's overall time limit reached.
class EReadTimeout : public EHttpClientError {
 public:
  EReadTimeout() : EHttpClientError("Read Timeout") {}
  const char* ClassName() const noexcept override { return "EReadTimeout"; }
};

// "Undefined situation": a 2xx answer whose server ended the connection in its head.
class EUndefinedSituation : public EHttpClientError {
 public:
  EUndefinedSituation() : EHttpClientError("Undefined situation") {}
  const char* ClassName() const noexcept override { return "EUndefinedSituation"; }
};

// A redirection or any answer that is not 2xx; the message is the status line unchanged.
class EHttpProtocolError : public EHttpClientError {
 public:
  EHttpProtocolError(std::string status_line, int status_code)
      : EHttpClientError(std::move(status_line)), status_code_(status_code) {}
  int StatusCode() const noexcept { return status_code_; }
  const char* ClassName() const noexcept override { return "EHttpProtocolError"; }

 private:
  int status_code_;
};

// Time limits and the port. The product uses the defaults; tests shorten the limits so
// that silence and drip-feeding are proven in seconds, and use a free port instead of 80.
struct HttpClientTuning {
  std::uint16_t port = 80;
  // Limit for the connection that the request step opens by itself after a
  // "Connection: close" answer, waited for in steps of connect_step_ms.
  int connect_timeout_ms = 60000;
  int connect_step_ms = 125;
  // Longest silence while reading any answer.
  int read_silence_ms = 60000;
  // Longest silence while reading a failure answer's body.
  int failure_body_silence_ms = 2000;
  // The request step ends within this time, whatever the server does (a server that
  // drips a byte every few seconds, or never reads the request, included).
  int request_deadline_ms = 5 * 60 * 1000;
};

class HttpClient : public ReportClient {
 public:
  HttpClient() : HttpClient(HttpClientTuning{}) {}
  explicit HttpClient(HttpClientTuning tuning);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void SetHost(const std::string& host) override;
  void Connect(int timeout_ms = -1) override;
  void Get(const std::string& url) override;
  void Disconnect() noexcept override;

  bool Connected() const { return socket_ != net::kNoSocket; }
  const std::string& Host() const { return host_; }
  // The latest answer's status line and headers (kept from one request to the next).
  const http::Head& LatestAnswer() const { return latest_; }

  // Receives the body bytes of each answer as they arrive (tests watch the framing with
  // it); without a sink the bytes are dropped.
  void SetBodySink(std::function<void(std::string_view)> sink) { body_sink_ = std::move(sink); }

 private:
  class Reader;
  void Open(int timeout_ms);
  void CloseConnection() noexcept;
  using TimePoint = std::chrono::steady_clock::time_point;
  void SendRequest(const std::string& request, TimePoint deadline);
  void Exchange(const std::string& request, TimePoint deadline);
  void ReadHead(Reader& reader);
  void SetLatest(http::Head&& head);
  void ReadBody(Reader& reader);

  HttpClientTuning tuning_;
  std::string host_;
  // What the host text says without a lookup, worked out once when it is set.
  std::optional<std::uint32_t> host_address_;
  bool host_has_control_ = false;
  net::SocketHandle socket_ = net::kNoSocket;
  bool server_closed_ = false;  // the server ended the connection during this request
  std::string input_;           // received bytes not yet consumed (head being parsed)
  http::Head latest_;
  http::AnswerFacts latest_facts_;  // read from latest_ whenever it changes
  std::unique_ptr<char[]> block_;   // one receive's bytes
  bool server_credentials_ = false;
  bool proxy_credentials_ = false;
  std::function<void(std::string_view)> body_sink_;
};

}  // namespace venkoip
