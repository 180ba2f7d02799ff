// The group-commit writer: reports handed over by the reception wait in one queue; the
// writer thread applies everything that is waiting to the sites and commits it in one
// transaction, then lets every report's connection be answered. While one transaction is
// being made durable the next reports gather, so under load one commit serves many
// reports, and an idle board commits a lone report at once without waiting for company.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/delivery.h"
#include "reception/handover.h"
#include "sites/registry.h"
#include "store/store.h"
#include "view/latency.h"

namespace venkoip::board {

class ReportWriter final : public ReportHandler {
 public:
  // Reports of the last `keep_ms` are kept in the log; older ones are pruned at most once
  // an hour, between two commits.
  ReportWriter(Registry& registry, Store& store, std::vector<Delivery*> deliveries,
               LatencyHistogram& commit_latency, std::int64_t keep_ms);

  bool KnowsSite(const std::string& site) const override;
  std::size_t SiteCount() const override;
  void Submit(Report report, Ticket ticket) override;

  // The writer thread's body; returns after Stop() once every submitted report has its
  // outcome.
  void Run();
  // Call after the reception stopped handing reports over.
  void Stop();

  std::uint64_t Stored() const { return stored_.load(); }

 private:
  struct Waiting {
    Report report;
    Ticket ticket;
  };
  void CommitGroup(std::vector<Waiting>& group);
  void PruneNow(TimeMs now);

  Registry& registry_;
  Store& store_;
  const std::vector<Delivery*> deliveries_;
  LatencyHistogram& commit_latency_;
  const std::int64_t keep_ms_;
  TimeMs last_prune_ = 0;
  std::atomic<std::uint64_t> stored_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Waiting> queue_;
  bool stopping_ = false;
};

// Stores what one wake-up of the deadline thread changed and delivers its events; the
// store's failure is printed and the events are still delivered (they happened).
void StoreAndDeliver(Store& store, const std::vector<Delivery*>& deliveries,
                     std::vector<Change>&& changes);

}  // namespace venkoip::board
