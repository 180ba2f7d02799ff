// One event loop of the report listener: accepts connections, reads each request head
// within a whole-head deadline and a size cap, judges it, hands a valid report over and
// parks the connection until the report's outcome comes back, then answers. A connection
// from a trusted proxy may begin with a PROXY protocol header; it is read within the
// first head's deadline and cap. The health check (kHealthPath) is answered at once.
//
// Why not cpp-httplib here: the packaged library bounds each read, not the whole head (a
// client dripping a byte every few seconds holds a worker thread for ever), keeps every
// header line of an endless head in memory, queues accepted connections without bound and
// listens with an accept queue of 5. Reports come one connection each from any number of
// sites, and some clients are hostile, so this listener is our own: one thread, non-blocking
// sockets, one deadline per connection, a parked connection costs no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reception/address.h"
#include "reception/admission.h"
#include "reception/handover.h"
#include "reception/sender_rate.h"
#include "schedule/clock.h"

namespace venkoip::board {

struct ReceptionLimits {
  // The whole head must arrive within this, counted from the accept or from the previous
  // answer on the same connection (which is also the idle limit between requests).
  std::chrono::milliseconds head_timeout{10000};
  std::size_t head_cap = 8192;           // bytes; a longer head is refused with 431
  std::size_t max_connections = 10000;   // per loop; beyond, the oldest unfinished head goes
  std::uint32_t sender_rate = 100;       // reports per second per sender (SenderRate); 0: none
};

// What every loop of one listener shares.
struct ReceptionShared {
  ReceptionShared(ReportHandler& handler, Clock& clock, std::vector<Cidr> trusted,
                  AdmissionLimits admission_limits, ReceptionLimits limits,
                  ReceptionCounters& counters)
      : handler(handler), clock(clock), trusted(std::move(trusted)),
        admission(admission_limits), limits(limits),
        sender_rate(SenderRateLimits{.per_second = limits.sender_rate}), counters(counters) {}

  ReportHandler& handler;
  Clock& clock;  // stamps each report with its wall-clock time of arrival
  const std::vector<Cidr> trusted;
  std::mutex admission_mutex;
  Admission admission;
  const ReceptionLimits limits;
  std::mutex sender_rate_mutex;
  SenderRate sender_rate;
  ReceptionCounters& counters;
};

struct Connection {
  int fd = -1;
  // Whom the connection is from: the socket's peer, or the client a trusted proxy's PROXY
  // header names (the requests then judge X-Forwarded-For by that client, as if it had
  // connected itself).
  IpAddress peer;
  bool preface_done = false;  // the first bytes were judged for a PROXY header
  std::string buffer;        // what arrived and is not judged yet (at most head_cap bytes)
  std::size_t scanned = 0;   // how much of buffer head_length has seen
  std::chrono::steady_clock::time_point deadline;
  bool pending = false;      // a report of this connection awaits its outcome
  bool answered = false;     // at least one request answered
  bool closes_after = false; // the pending report's connection ends after the answer
  bool listed = false;       // in waiting_ (reading a head, not pending, not closed)
  std::list<Connection*>::iterator waiting;  // its place there, while listed
};

class ReportLoop final : public Answerer {
 public:
  // Watches `listen_fd`, which other loops may watch too; the caller owns it and closes it
  // after Run() has returned (or when Run() never ran, after the destructor).
  ReportLoop(ReceptionShared& shared, int listen_fd);
  ~ReportLoop();
  ReportLoop(const ReportLoop&) = delete;
  ReportLoop& operator=(const ReportLoop&) = delete;

  // Runs until Stop(), then waits (a few seconds at most) for parked reports' outcomes so
  // that every stored report is answered, and closes every connection.
  void Run();
  // Any thread: stop accepting and reading; Run() returns once the parked reports are done.
  void Stop();
  // Any thread: the outcome of the report parked on `connection`.
  void Complete(Connection* connection, Outcome outcome) override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  void Wake();
  void AcceptAll(SteadyTime now);
  void Advance(Connection* c, SteadyTime now);
  // Judges the PROXY header that may begin c->buffer: takes a trusted proxy's complete
  // header off (its client becoming c->peer) and sets preface_done, as it does when none
  // begins; refuses (and closes) a header from any other peer and a malformed one; leaves
  // a beginning for more bytes.
  void TakePreface(Connection* c);
  void Judge(Connection* c, std::size_t head_length, SteadyTime now);
  void Answer(Connection* c, const std::string& bytes, bool close_after, SteadyTime now);
  void Refuse(Connection* c, Reason reason);
  void FinishCompletions(SteadyTime now);
  void ExpireHeads(SteadyTime now);
  void Wait(Connection* c, SteadyTime deadline);
  void Unlist(Connection* c);
  void Close(Connection* c);
  int MillisecondsToNextDeadline(SteadyTime now) const;

  ReceptionShared& shared_;
  int listen_fd_;
  bool listening_ = true;  // listen_fd_ is in this loop's epoll set
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  // Connections reading a head, oldest deadline first: every deadline is "now + the same
  // limit", so appending keeps the order and expiring looks only at the front.
  std::list<Connection*> waiting_;
  std::size_t pending_count_ = 0;
  // Closed during this round of events; freed after it, since a later event of the same
  // round may still name one. A closed connection has left the epoll set, so no later round
  // can.
  std::vector<Connection*> closed_;

  std::mutex completions_mutex_;
  std::vector<std::pair<Connection*, Outcome>> completions_;
  bool stop_requested_ = false;  // under completions_mutex_
};

}  // namespace venkoip::board
