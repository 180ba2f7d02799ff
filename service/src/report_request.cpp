#include "report_request.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "http_request.h"

namespace venkoip {
namespace {

using Clock = std::chrono::steady_clock;

// Largest block taken from the connection in one receive.
constexpr std::size_t kReceiveBlock = 32768;

std::string SocketErrorMessage(int error_code) {
  return "Socket Error # " + std::to_string(error_code) + "\r\n" +
         std::string(SocketErrorText(error_code));
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 0x7FFFFFFF));
}

}  // namespace

std::string_view SocketErrorText(int error_code) {
  // The client's own texts: the system's message table cannot be relied on for these
  // (some runtimes have no text for several of them).
  switch (error_code) {
    case 11001: return "Host not found.";
    case 10060: return "Connection timed out.";
    case 10061: return "Connection refused.";
    case 10065: return "No route to host.";
    case 10051: return "Network is unreachable.";
    case 10050: return "Network is down.";
    case 10053: return "Software caused connection abort.";
    case 10054: return "Connection reset by peer.";
    case 10058: return "Cannot send or receive after socket is closed.";
    default: return {};
  }
}

ESocketError::ESocketError(int error_code)
    : EHttpClientError(SocketErrorMessage(error_code)), error_code_(error_code) {}

// Takes blocks from the connection for one request step, within the step's deadline and
// the current limit on silence.
class HttpClient::Reader {
 public:
  Reader(HttpClient& client, Clock::time_point deadline, int silence_ms)
      : client_(client), deadline_(deadline), silence_ms_(silence_ms) {}

  void SetSilenceLimit(int silence_ms) { silence_ms_ = silence_ms; }

  // One receive of at most kReceiveBlock bytes. Empty when the server has ended the
  // connection (or the client has closed it already). Throws on an error, on silence
  // longer than the limit and when the request step's time is up.
  std::string_view Receive() {
    if (!client_.Connected()) return {};
    const int left = MillisecondsLeft(deadline_);
    if (left == 0) throw EReadTimeout();
    char* const block = client_.block_.get();
    const net::IoResult got =
        net::Receive(client_.socket_, block, kReceiveBlock, std::min(left, silence_ms_));
    if (got.error != 0) throw ESocketError(got.error);
    if (got.timed_out) throw EReadTimeout();
    if (got.bytes == 0) client_.server_closed_ = true;
    return {block, got.bytes};
  }

 private:
  HttpClient& client_;
  Clock::time_point deadline_;
  int silence_ms_;
};

HttpClient::HttpClient(HttpClientTuning tuning)
    : tuning_(tuning), block_(std::make_unique_for_overwrite<char[]>(kReceiveBlock)) {}

void HttpClient::SetLatest(http::Head&& head) {
  latest_ = std::move(head);
  latest_facts_ = http::ReadFacts(latest_.headers);
}

HttpClient::~HttpClient() { Disconnect(); }

void HttpClient::SetHost(const std::string& host) {
  host_ = host;
  host_has_control_ = http::HasControlCharacter(host_);
  host_address_ = http::AddressWithoutLookup(host_);
}

void HttpClient::Connect(int timeout_ms) {
  if (Connected()) throw EAlreadyConnected();
  Open(timeout_ms);
}

void HttpClient::Open(int timeout_ms) {
  net::SocketHandle socket = net::kNoSocket;
  if (net::OpenTcpSocket(&socket) != 0) throw ESocketAllocation();
  net::Ipv4Address address = 0;
  int error = 0;
  if (host_has_control_) {
    // Such a text would corrupt the Host header; it fails as an unknown host does.
    error = net::kWsaHostNotFound;
  } else if (host_address_) {
    address = *host_address_;
  } else {
    error = net::LookupIpv4(host_, &address);
  }
  // Nagle's algorithm stays on: the request goes in one send anyway.
  if (error == 0) error = net::SetNoDelay(socket, false);
  bool timed_out = false;
  if (error == 0) {
    error = net::Connect(socket, address, tuning_.port, timeout_ms > 0 ? timeout_ms : 0,
                         tuning_.connect_step_ms, &timed_out);
  }
  if (error != 0) {
    net::CloseSocket(socket);
    if (timed_out) throw EConnectTimeout();
    throw ESocketError(error);
  }
  socket_ = socket;
  server_closed_ = false;
  input_.clear();
}

void HttpClient::CloseConnection() noexcept {
  if (!Connected()) return;
  net::ShutdownSend(socket_);
  net::CloseSocket(socket_);
  socket_ = net::kNoSocket;
  input_.clear();
}

void HttpClient::Disconnect() noexcept { CloseConnection(); }

void HttpClient::Get(const std::string& url) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(tuning_.request_deadline_ms);
  const std::string request = http::ComposeRequest(
      http::RequestTarget(url), host_, {server_credentials_, proxy_credentials_});
  server_closed_ = false;
  try {
    Exchange(request, deadline);
  } catch (...) {
    if (server_closed_ || latest_facts_.wants_close) CloseConnection();
    throw;
  }
  if (server_closed_ || latest_facts_.wants_close) CloseConnection();
}

void HttpClient::Exchange(const std::string& request, TimePoint deadline) {
  // The previous answer asked to close: the connection the connect step has just opened
  // is not used. After closing it, the client waits a moment for anything the server
  // might still send; there is nothing to read on a closed connection, so the wait only
  // keeps the pace of the exchange. The request then goes on a fresh connection that
  // has to come within the connect time-out.
  if (latest_facts_.wants_close) {
    CloseConnection();
    net::SleepMs(1);
  }
  if (!Connected()) Open(tuning_.connect_timeout_ms);

  SendRequest(request, deadline);

  Reader reader(*this, deadline, tuning_.read_silence_ms);
  ReadHead(reader);

  const int code = latest_.status_code;
  const int hundreds = code / 100;
  const bool redirection = (hundreds == 3 && code != 304) || latest_facts_.has_location;
  if (redirection || hundreds != 2) {
    if (code == 401 && http::OffersBasic(latest_.headers.Values("WWW-Authenticate"))) {
      server_credentials_ = true;
    }
    if (code == 407 && http::OffersBasic(latest_.headers.Values("Proxy-Authenticate"))) {
      proxy_credentials_ = true;
    }
    reader.SetSilenceLimit(tuning_.failure_body_silence_ms);
    ReadBody(reader);
    throw EHttpProtocolError(latest_.status_line, code);
  }
  if (!Connected()) throw EUndefinedSituation();
  if (code != 204) ReadBody(reader);
}

void HttpClient::SendRequest(const std::string& request, TimePoint deadline) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    const net::IoResult result = net::Send(socket_, request.data() + sent, request.size() - sent,
                                           MillisecondsLeft(deadline));
    if (result.error != 0) throw ESocketError(result.error);
    if (result.timed_out) throw ESocketError(net::kWsaTimedOut);
    sent += result.bytes;
  }
}

void HttpClient::ReadHead(Reader& reader) {
  http::Head head;
  std::size_t lines_parsed = 0;  // bytes of input_ whose lines are already in head
  for (;;) {
    // Nothing buffered (the usual start of an answer): go straight to the receive.
    const http::HeadResult parsed = input_.empty()
                                        ? http::HeadResult{http::ParseStatus::kNeedMore, 0}
                                        : http::ResumeHead(input_, &head, &lines_parsed);
    switch (parsed.status) {
      case http::ParseStatus::kComplete:
        SetLatest(std::move(head));
        input_.erase(0, parsed.consumed);
        // An interim answer is skipped; the next head takes its place.
        if (latest_.status_code == 100) {
          head = http::Head{};
          lines_parsed = 0;
          continue;
        }
        return;
      case http::ParseStatus::kLineTooLong:
        throw ELineTooLong();
      case http::ParseStatus::kHeadTooLarge:
        throw EHeadTooLarge();
      case http::ParseStatus::kNeedMore:
        break;
    }
    const std::string_view block = reader.Receive();
    if (!block.empty()) {
      input_.append(block);
      continue;
    }
    if (!head.has_status_line) throw EConnectionClosed();
    // The server ended the connection inside the header block: the lines so far are the
    // headers, and the client closes its side.
    SetLatest(std::move(head));
    CloseConnection();
    return;
  }
}

void HttpClient::ReadBody(Reader& reader) {
  if (!Connected()) return;
  const auto deliver = [this](std::string_view bytes) {
    if (body_sink_ && !bytes.empty()) body_sink_(bytes);
  };
  // Consumes up to `count` bytes, first from what is buffered; returns how many came
  // before the server ended the connection.
  const auto consume = [&](std::uint64_t count) {
    std::uint64_t done = std::min<std::uint64_t>(count, input_.size());
    deliver(std::string_view(input_).substr(0, done));
    input_.erase(0, done);
    while (done < count) {
      const std::string_view block = reader.Receive();
      if (block.empty()) break;
      const std::size_t take = std::min<std::uint64_t>(count - done, block.size());
      deliver(block.substr(0, take));
      input_.append(block.substr(take));
      done += take;
    }
    return done;
  };
  const auto read_line = [&]() {
    for (;;) {
      const http::Line line = http::FindLine(input_);
      if (line.status == http::ParseStatus::kComplete) {
        std::string text(line.text);
        input_.erase(0, line.consumed);
        return text;
      }
      if (line.status == http::ParseStatus::kLineTooLong) throw ELineTooLong();
      const std::string_view block = reader.Receive();
      if (block.empty()) throw EConnectionClosed();
      input_.append(block);
    }
  };

  const auto& length = latest_facts_.content_length;
  if (length && *length >= 1) {
    // A server that ends the connection early has sent the whole body it will send.
    consume(static_cast<std::uint64_t>(*length));
  } else if (latest_facts_.chunked) {
    for (;;) {
      const std::uint32_t size = http::ParseChunkSize(read_line());
      if (size == 0) {
        read_line();
        break;
      }
      if (consume(size) < size) throw EConnectionClosed();
      read_line();
    }
  } else if (length && *length == 0) {
    return;
  } else {
    deliver(input_);
    input_.clear();
    for (std::string_view block = reader.Receive(); !block.empty(); block = reader.Receive()) {
      deliver(block);
    }
  }
}

}  // namespace venkoip
