#include "reception/listener.h"

namespace venkoip::board {

ReportListener::ReportListener(const Endpoint& endpoint, int loops, ReceptionShared& shared) {
  for (int i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<ReportLoop>(shared, open_listener(endpoint, loops > 1)));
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
}

}  // namespace venkoip::board
