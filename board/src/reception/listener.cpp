#include "reception/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace venkoip::board {

ReportListener::ReportListener(const Endpoint& endpoint, int loops, ReceptionShared& shared)
    : listen_fd_(open_listener(endpoint, "reports")) {
  // Accept only once the first bytes are there: a connection that never sends anything
  // costs the kernel, not the loops, and the head is usually read right after the accept.
  int seconds = static_cast<int>(
      std::chrono::ceil<std::chrono::seconds>(shared.limits.head_timeout).count());
  ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  try {
    for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<ReportLoop>(shared, listen_fd_));
  } catch (...) {
    loops_.clear();
    ::close(listen_fd_);
    throw;
  }
}

ReportListener::~ReportListener() { Stop(); }

void ReportListener::Start() {
  for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->Run(); });
}

void ReportListener::Stop() {
  for (auto& loop : loops_) loop->Stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // No loop uses the socket any more; closing it now refuses new connections at once
  // instead of leaving them queued while the rest of the board stops.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace venkoip::board
