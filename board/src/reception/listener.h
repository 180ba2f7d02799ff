// The report listener: one or more report loops on one endpoint, each on its own thread
// with its own listening socket (the kernel spreads connections among them).
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "reception/endpoint.h"
#include "reception/report_loop.h"

namespace venkoip::board {

class ReportListener {
 public:
  // Binds now (throws std::runtime_error when the endpoint cannot be had), serves after
  // Start().
  ReportListener(const Endpoint& endpoint, int loops, ReceptionShared& shared);
  ~ReportListener();  // Stop()

  void Start();
  // Stops accepting, answers the parked reports (their outcomes must still come) and joins
  // the loops. Idempotent.
  void Stop();

 private:
  std::vector<std::unique_ptr<ReportLoop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace venkoip::board
