#include "reception/report_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "reception/endpoint.h"
#include "reception/head.h"
#include "reception/proxy_header.h"
#include "reception/request.h"
#include "reception/response.h"

namespace venkoip::board {

namespace {

// epoll tags for the two descriptors that are not connections.
char listen_tag;
char wake_tag;

constexpr int kEventsPerWait = 128;
constexpr int kAcceptsPerWake = 256;  // then the loop serves its connections again

}  // namespace

ReportLoop::ReportLoop(ReceptionShared& shared, int listen_fd)
    : shared_(shared), listen_fd_(listen_fd) {
  auto fail = [this](int error) {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::runtime_error(std::string("event loop: ") + std::strerror(error));
  };
  // Both close-on-exec, like every descriptor of the reception: a command hook must not
  // hold a copy of them.
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) fail(errno);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) fail(errno);
  // Every loop watches the one listening socket; EPOLLEXCLUSIVE wakes one of them (or a
  // few) per new connection instead of all.
  epoll_event listen_event{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = &listen_tag}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event) != 0) fail(errno);
  epoll_event wake_event{EPOLLIN, {.ptr = &wake_tag}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) fail(errno);
}

ReportLoop::~ReportLoop() {
  // The epoll set goes first: with it, every registration of this loop is gone.
  ::close(epoll_fd_);
  for (auto& [pointer, connection] : connections_) {
    if (connection->fd >= 0) ::close(connection->fd);
  }
  ::close(wake_fd_);
}

void ReportLoop::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void ReportLoop::Stop() {
  std::lock_guard lock(completions_mutex_);
  stop_requested_ = true;
  Wake();
}

void ReportLoop::Complete(Connection* connection, Outcome outcome) {
  bool was_empty;
  {
    std::lock_guard lock(completions_mutex_);
    was_empty = completions_.empty();
    completions_.emplace_back(connection, outcome);
  }
  // One wake-up for a whole group commit's answers.
  if (was_empty) Wake();
}

void ReportLoop::Run() {
  epoll_event events[kEventsPerWait];
  bool stopping = false;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int count = ::epoll_wait(epoll_fd_, events, kEventsPerWait, MillisecondsToNextDeadline(now));
    now = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listen_tag) {
        if (!stopping) AcceptAll(now);
      } else if (tag == &wake_tag) {
        std::uint64_t value;
        [[maybe_unused]] auto got = ::read(wake_fd_, &value, sizeof value);
        FinishCompletions(now);
      } else if (!stopping) {
        Advance(static_cast<Connection*>(tag), now);
      }
    }
    ExpireHeads(now);
    if (!stopping) {
      std::lock_guard lock(completions_mutex_);
      stopping = stop_requested_;
    }
    if (stopping && listening_) {
      // No new connection and no new head; parked reports still get their answers. The
      // listening socket is shared with the other loops and closed by its owner.
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      listening_ = false;
      while (!waiting_.empty()) Close(waiting_.front());
    }
    for (Connection* c : closed_) connections_.erase(c);
    closed_.clear();
    if (stopping && pending_count_ == 0) return;
  }
}

void ReportLoop::AcceptAll(SteadyTime now) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // drained (EAGAIN), or out of descriptors until some close
    if (waiting_.size() + pending_count_ >= shared_.limits.max_connections) {
      // Full: the connection that has waited longest for its head makes room. A real
      // report's head comes at once, so only slow and idle connections are ever dropped.
      ++shared_.counters.evicted;
      if (waiting_.empty()) {
        ::close(fd);
        continue;
      }
      Close(waiting_.front());
    }
    auto connection = std::make_unique<Connection>();
    Connection* c = connection.get();
    c->fd = fd;
    c->peer = peer_address(peer);
    connections_.emplace(c, std::move(connection));
    epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLET, {.ptr = c}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    Wait(c, now + shared_.limits.head_timeout);
    Advance(c, now);
  }
}

void ReportLoop::Advance(Connection* c, SteadyTime now) {
  const std::size_t cap = shared_.limits.head_cap;
  char chunk[4096];
  while (c->fd >= 0 && !c->pending) {
    if (!c->preface_done) {
      TakePreface(c);
      if (c->fd < 0) return;
    }
    if (c->preface_done) {
      std::size_t length = head_length(c->buffer, c->scanned);
      c->scanned = c->buffer.size();
      if (length != 0) {
        Judge(c, length, now);
        return;
      }
    }
    // The cap holds the PROXY header and the first head together: both come within the
    // same deadline and the same memory. (A PROXY header is decided long before the cap.)
    if (c->buffer.size() >= cap) {
      Refuse(c, Reason::head_too_large);
      return;
    }
    // Edge-triggered: read until the socket has nothing more, never past the cap.
    std::size_t room = std::min(sizeof chunk, cap - c->buffer.size());
    ssize_t got = ::recv(c->fd, chunk, room, 0);
    if (got > 0) {
      c->buffer.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      Close(c);  // the client is done (or gave up half-way)
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR) {
      Close(c);
    }
  }
}

void ReportLoop::TakePreface(Connection* c) {
  const ProxyHeader header = parse_proxy_header(c->buffer);
  switch (header.status) {
    case ProxyStatus::need_more:
      return;  // the head's deadline and cap bound the wait
    case ProxyStatus::absent:
      c->preface_done = true;  // a request straight from its sender, or a proxy's without
      return;
    case ProxyStatus::malformed:
    case ProxyStatus::complete:
      break;
  }
  // Anyone could claim to speak for another address: only the ranges that are trusted
  // with X-Forwarded-For are believed, whatever their header says.
  if (!is_trusted(c->peer, shared_.trusted)) return Refuse(c, Reason::untrusted_proxy);
  if (header.status == ProxyStatus::malformed) return Refuse(c, Reason::bad_proxy);
  if (header.source) c->peer = *header.source;
  c->buffer.erase(0, header.length);
  c->scanned = 0;
  c->preface_done = true;
}

void ReportLoop::Judge(Connection* c, std::size_t head_length, SteadyTime now) {
  Verdict verdict = judge_request(std::string_view(c->buffer).substr(0, head_length), c->peer,
                                  shared_.trusted);
  c->buffer.erase(0, head_length);
  c->scanned = 0;
  if (verdict.refused) return Refuse(c, *verdict.refused);
  // A balancer's health check: answered at once, whoever asks and however often, and
  // never counted against a sender. The connection ends after it, so that a client
  // pipelining checks gets one answer per connection and cannot keep the loop to itself.
  if (verdict.health) return Answer(c, health_answer(shared_.handler.CanCommit(), true), true, now);
  // Every report counts against its sender's rate, known site or new: this is what keeps
  // one sender from filling the writer's queue and the disk.
  if (shared_.limits.sender_rate != 0) {
    bool admitted;
    {
      std::lock_guard lock(shared_.sender_rate_mutex);
      admitted = shared_.sender_rate.admit(verdict.sender, now);
    }
    if (!admitted) return Refuse(c, Reason::too_fast);
  }
  if (!shared_.handler.KnowsSite(verdict.report.site)) {
    std::optional<Reason> refused;
    {
      std::lock_guard lock(shared_.admission_mutex);
      refused = shared_.admission.admit_new_site(verdict.sender, shared_.handler.SiteCount(), now);
    }
    if (refused) return Refuse(c, *refused);
  }
  Report report{std::move(verdict.report.site), to_text(verdict.sender),
                static_cast<std::uint32_t>(verdict.report.interval), shared_.clock.NowMs()};
  c->pending = true;
  c->closes_after = verdict.closes_after;
  Unlist(c);
  ++pending_count_;
  shared_.handler.Submit(std::move(report), Ticket(this, c));
}

void ReportLoop::Answer(Connection* c, const std::string& bytes, bool close_after,
                        SteadyTime now) {
  // An answer is a few dozen bytes into a socket that has nothing else to send: it goes
  // whole. A client that lets its receive window fill up is not a report client.
  ssize_t sent = ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (close_after || sent != static_cast<ssize_t>(bytes.size())) return Close(c);
  c->answered = true;
  Wait(c, now + shared_.limits.head_timeout);
  Advance(c, now);  // a pipelined head may be waiting already
}

void ReportLoop::Refuse(Connection* c, Reason reason) {
  shared_.counters.Refuse(reason);
  std::string bytes = refusal_answer(reason);
  ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Close(c);
}

void ReportLoop::FinishCompletions(SteadyTime now) {
  std::vector<std::pair<Connection*, Outcome>> done;
  bool stopping;
  {
    std::lock_guard lock(completions_mutex_);
    done.swap(completions_);
    stopping = stop_requested_;
  }
  for (auto [c, outcome] : done) {
    c->pending = false;
    --pending_count_;
    switch (outcome) {
      case Outcome::stored:
        Answer(c, stored_answer(c->closes_after || stopping), c->closes_after || stopping, now);
        break;
      case Outcome::too_many_sites:
        Refuse(c, Reason::too_many_sites);
        break;
      case Outcome::store_failed:
        ++shared_.counters.store_failed;
        {
          std::string bytes = unavailable_answer();
          ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        Close(c);
        break;
    }
  }
}

void ReportLoop::ExpireHeads(SteadyTime now) {
  while (!waiting_.empty() && waiting_.front()->deadline <= now) {
    Connection* c = waiting_.front();
    // An idle keep-alive connection simply ends; a head begun and not finished in time is
    // a slow client, answered 408 and counted.
    if (c->buffer.empty() && c->answered) {
      Close(c);
    } else {
      Refuse(c, Reason::head_timeout);
    }
  }
}

void ReportLoop::Wait(Connection* c, SteadyTime deadline) {
  Unlist(c);
  c->deadline = deadline;
  waiting_.push_back(c);
  c->waiting = std::prev(waiting_.end());
  c->listed = true;
}

void ReportLoop::Unlist(Connection* c) {
  if (!c->listed) return;
  waiting_.erase(c->waiting);
  c->listed = false;
}

void ReportLoop::Close(Connection* c) {
  if (c->fd < 0) return;
  Unlist(c);
  // Out of the epoll set before the memory its events point to is freed. close() alone
  // does not remove it while another copy of the descriptor exists (a child process being
  // started holds copies of every descriptor until it execs), and a later event would then
  // name a freed connection.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  c->fd = -1;
  closed_.push_back(c);
}

int ReportLoop::MillisecondsToNextDeadline(SteadyTime now) const {
  if (waiting_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front()->deadline - now);
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace venkoip::board
