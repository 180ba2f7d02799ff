// The report listener: one listening socket on one endpoint, served by one or more report
// loops, each on its own thread. Every loop watches the same socket; the kernel wakes one of
// them per new connection.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "reception/endpoint.h"
#include "reception/report_loop.h"

namespace venkoip::board {

class ReportListener {
 public:
  // Binds now (throws std::runtime_error when the endpoint cannot be had, for instance
  // because another board listens there), serves after Start().
  ReportListener(const Endpoint& endpoint, int loops, ReceptionShared& shared);
  ~ReportListener();  // Stop()

  void Start();
  // Stops accepting, answers the parked reports (their outcomes must still come), joins
  // the loops and closes the listening socket. Idempotent.
  void Stop();

 private:
  // Owned here, not by the loops: it is closed once, after every loop has let go of it.
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<ReportLoop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace venkoip::board
