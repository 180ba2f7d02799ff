/*
 * Speaks just enough HTTP/1.1 over blocking loopback sockets for tests to send broken, partial or
 * slow requests and read what comes back. A Connection sends bytes exactly as given and keeps
 * received bytes that no answer has used yet, so several answers can be read in turn. Exchange
 * wraps one connection around one request, and BoardGet and AllSites build on it. Failures to
 * connect, send or read do not throw but show up as an empty Answer.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace venkoip::board::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever: a deadline 5 ms past
// gives 0, not -5.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Connection::Connection(std::uint16_t port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd_);
    // Marks the connection as failed: Send then returns false and Read an empty Answer.
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A send may take only part of the bytes, hence the loop.
    ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

Answer Connection::Read(std::chrono::milliseconds limit) {
  Answer answer;
  if (fd_ < 0) return answer;
  auto deadline = Clock::now() + limit;
  // A reference, so bytes of an unfinished answer outlive a timeout and the next Read carries on
  // from them. Callers can therefore poll with short limits.
  std::string& data = pending_;
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      answer.head = data.substr(0, head_end);
      std::size_t at = answer.head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". Without that header the body counts as empty.
      if (at != std::string::npos) body_length = std::strtoul(answer.head.c_str() + at + 16, nullptr, 10);
    }
    if (head_end != std::string::npos && data.size() >= head_end + body_length) {
      // "HTTP/1.1 " is 9 characters long, so the status code starts at offset 9.
      answer.status = std::atoi(answer.head.c_str() + 9);
      answer.body = data.substr(head_end, body_length);
      // Removes just this answer; bytes of a following one stay for the next Read.
      data.erase(0, head_end + body_length);
      // Tells what the header announces, not that the socket has ended; WaitClosed checks that.
      answer.closed = answer.head.find("Connection: close") != std::string::npos;
      return answer;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return Answer{};
    char buffer[65536];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return Answer{};
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

// Discards whatever still arrives, so answers not yet read are lost. A reset counts as closed just
// like an orderly end; running out of time gives false.
bool Connection::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

// The deadline covers only the reading, not connecting or sending.
Answer Exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds deadline,
                const std::string& from) {
  Connection connection(port, from);
  if (!connection.Send(request)) return Answer{};
  return connection.Read(deadline);
}

// `site_query` is inserted unescaped, so the caller encodes it where needed: "moving" with 5 asks
// for /ip/auto.php?siteID=moving&interval=5.
std::string ReportRequest(const std::string& site_query, int interval, bool close) {
  return "GET /ip/auto.php?siteID=" + site_query + "&interval=" + std::to_string(interval) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html, */*\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

std::optional<std::string> BoardGet(std::uint16_t port, const std::string& path, int status) {
  Answer answer = Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                           std::chrono::seconds(10));
  if (answer.status != status) return std::nullopt;
  return answer.body;
}

nlohmann::json AllSites(std::uint16_t port) {
  nlohmann::json sites = nlohmann::json::array();
  std::string cursor;
  // The page limit keeps a cursor that never runs out from looping forever.
  for (int page = 0; page < 10000; ++page) {
    // A cursor holds only characters a query may carry as they are, but ':' and '%'.
    std::string target = "/api/sites?limit=1000";
    if (!cursor.empty()) {
      target += "&cursor=";
      for (char c : cursor) {
        // A cursor "5:a%b" is sent as "5%3Aa%25b"; a bare '%' would be read as the start of an
        // escape.
        if (c == ':') target += "%3A";
        else if (c == '%') target += "%25";
        else target += c;
      }
    }
    std::optional<std::string> body = BoardGet(port, target);
    // One failed page discards the pages before it, so a caller gets no partial list that looks
    // complete.
    if (!body) return nlohmann::json::array();
    nlohmann::json answer = nlohmann::json::parse(*body);
    for (nlohmann::json& site : answer["sites"]) sites.push_back(std::move(site));
    if (!answer.contains("next")) return sites;
    cursor = answer["next"];
  }
  return sites;
}

}  // namespace venkoip::board::test
