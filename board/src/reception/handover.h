// Where the report listener hands a valid report over, and how it learns the outcome. The
// listener never waits: it parks the connection, and answers once the outcome comes back
// (from the writer's thread, after the report's transaction committed).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "reception/reason.h"
#include "sites/site.h"

namespace venkoip::board {

enum class Outcome {
  stored,          // committed: answer 200
  too_many_sites,  // the table was full when the report came to be applied: 429
  store_failed,    // the transaction failed: 503
};

struct Connection;

// What answers a parked connection once its report's outcome is known (a report loop).
class Answerer {
 public:
  virtual ~Answerer() = default;
  // Any thread.
  virtual void Complete(Connection* connection, Outcome outcome) = 0;
};

// Names the parked connection a report came from. Complete() may be called from any
// thread, exactly once per ticket.
class Ticket {
 public:
  Ticket(Answerer* answerer, Connection* connection)
      : answerer_(answerer), connection_(connection) {}
  void Complete(Outcome outcome) const { answerer_->Complete(connection_, outcome); }

 private:
  Answerer* answerer_;
  Connection* connection_;
};

class ReportHandler {
 public:
  virtual ~ReportHandler() = default;
  // Whether the board holds this site already (a report for it is never rate-limited).
  virtual bool KnowsSite(const std::string& site) const = 0;
  virtual std::size_t SiteCount() const = 0;
  // Takes a valid report; must not block. The ticket is completed later, once.
  virtual void Submit(Report report, Ticket ticket) = 0;
  // Whether the last commit to the store (a report's, a deadline's or the heartbeat's)
  // succeeded: what the health check answers. Any thread; must not block.
  virtual bool CanCommit() const = 0;
};

// What the reception counts, read by /metrics from any thread.
struct ReceptionCounters {
  std::array<std::atomic<std::uint64_t>, kReasonCount> refused{};  // by Reason
  std::atomic<std::uint64_t> store_failed{0};
  std::atomic<std::uint64_t> evicted{0};  // connections dropped for a newer one at the cap

  void Refuse(Reason reason) { ++refused[static_cast<std::size_t>(reason)]; }
};

}  // namespace venkoip::board
