#pragma once
// The one owner of every change to a site. Reports handed over by the reception and the
// deadlines that come due are applied by one thread, in order: a deadline is judged only
// after every report that arrived before it, whenever the writer gets to them. A group of
// changes is committed in one transaction, and only then does anything see it: the sites in
// memory, the answers (200; a failed commit changes nothing and answers 503), the deadlines
// and the hooks (the events, with their ids, from the outbox).
//
// The writer also knows when the board was not listening: at start (since the heartbeat it
// keeps in the store) and whenever the wall clock jumps ahead of the monotonic one. Such a
// gap is one "board" event, and every site whose next report was due in it is judged again
// from the board's return (see Rearm) instead of being blamed for the board's absence.
//
// Where boards share the store, each one's writer follows the others: every follow_ms it
// reads the sites they changed or forgot into its memory and deadlines, so its views show
// every board's reports and it could judge any site. Deadlines are judged by one board at a
// time, the one the store says is judging (asked at every follow): it judges each deadline
// as it comes due, and the others only takeover_ms after it. By then the judging board's
// commit has normally been followed and moved the deadline on, so the others judge nothing;
// if the judging board died, the next one takes the store's judging lease at its next
// follow and judges what came due meanwhile at once; and should the judging board keep its
// lease but commit nothing (stuck, its commits failing), every other board still judges each
// deadline takeover_ms after it came due. So a site is judged late or down at most
// takeover_ms (plus a follow) after its deadline whatever happens to one board, and a report
// answered by one board is judged by another only a second (a follow) later.
//
// Two boards that judge one site at once all the same (a report committed by one board in
// the second before its deadline, which the judging board has not followed yet) both try to
// commit; the store takes the first, and the second, refused (StoreConflict), reads the
// sites in question again and judges its pass anew from them.
//
// Between two passes the writer blocks until a report (or, with a group window, until enough
// reports or the window's end), its earliest deadline, its heartbeat, a follow or Stop; it
// never waits longer than an hour, whatever a deadline says.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reception/handover.h"
#include "schedule/clock.h"
#include "schedule/deadline_queue.h"
#include "sites/registry.h"
#include "store/store.h"
#include "view/latency.h"
#include "writer/action.h"

namespace venkoip::board {

// See WriterOptions::takeover_ms.
inline constexpr std::int64_t kTakeoverMs = 5'000;

struct WriterOptions {
  std::size_t max_sites = 100000;
  std::int64_t heartbeat_ms = 30'000;      // written at least this often, also when idle
  std::int64_t longest_wait_ms = 3'600'000;
  std::int64_t step_tolerance_ms = 5'000;  // wall and monotonic clocks may drift this far
  std::int64_t retry_ms = 1'000;           // after a failed commit of deadlines
  // How often to read what other boards committed (0: never; the store is this board's).
  std::int64_t follow_ms = 0;
  // While another board judges the deadlines, how long after a deadline this board judges it
  // itself: longer than a follow and a commit, so that normally the judging board was first.
  std::int64_t takeover_ms = kTakeoverMs;
  // A group of reports is committed once group_target of them are queued, or once the first
  // of them has waited group_window_ms (0: at once, whatever is queued). Each commit costs
  // the database a transaction and a flush of its log whatever it holds; boards that share a
  // database each take only their share of the reports, so without the window each one
  // commits groups that much smaller, and the database spends more per report. The target
  // is near what one busy board gathers during one commit anyway (about 120 reports), so that
  // a board taking half the reports commits groups of nearly the same size, not half of it.
  std::int64_t group_window_ms = 0;
  std::size_t group_target = 96;
  // When at least this many sites, and at least this share of the sites not down, turn late
  // or down in one pass, the board's own network is the likely cause: the hooks get one
  // "summary" event instead (each site's transition is still recorded).
  std::size_t summary_sites = 10;
  double summary_share = 0.5;
};

class Writer final : public ReportHandler {
 public:
  // `publish` gets the events of every commit, with their ids, on the writer's thread.
  Writer(Registry& registry, Store& store, Clock& clock, WriterOptions options,
         std::function<void(const std::vector<Event>&)> publish,
         LatencyHistogram* commit_latency = nullptr);

  // Called on the writer's thread with each site another board created, as this one learns
  // of it (set before Run).
  void OnCreatedElsewhere(std::function<void(const Site&)> created) {
    created_elsewhere_ = std::move(created);
  }
  // Called on the writer's thread after each commit that created, forgot or changed the
  // address, state or conflict of a site (what a DNS name holds), before the next pass; set
  // before Run().
  void OnRecordsChanged(std::function<void()> changed) { records_changed_ = std::move(changed); }

  // Loads the sites into the registry and judges the time since the last heartbeat (one
  // "board" event, sites re-armed), in one commit. Throws StoreError.
  void Open();

  bool KnowsSite(const std::string& site) const override;
  std::size_t SiteCount() const override;
  // Stamps the report with its arrival time, in the order reports are queued.
  void Submit(Report report, Ticket ticket) override;
  // Set by every commit attempt of a pass (reports, deadlines, actions, and the heartbeat
  // at least every heartbeat_ms), so a store that fails or recovers shows within that. A
  // commit another board's overtook still reached the store.
  bool CanCommit() const override { return can_commit_.load(); }
  // Queues an operator's action behind the reports queued so far; the writer applies it in
  // its pass, after those reports and the deadlines due then, and commits it with them. The
  // result comes once the commit is done (any thread may wait for it, with a bound).
  std::future<ActionResult> Act(Action action);

  // The writer thread's body; returns after Stop() once every submitted report has its
  // outcome and the last heartbeat is written.
  void Run();
  void Stop();

  std::uint64_t Stored() const { return stored_.load(); }
  // Commits another board's commit overtook (StoreConflict).
  std::uint64_t Conflicts() const { return conflicts_.load(); }
  // Whether this board judges deadlines as they come due (see the top of this file), as of
  // its last follow.
  bool Judging() const { return judging_.load(); }
  // How many times the writer thread came back from a wait (for the tests).
  std::uint64_t WakeUps() const { return wake_ups_.load(); }
  std::size_t Passes() const { return passes_.load(); }

 private:
  struct Waiting {
    Report report;
    Ticket ticket;
    std::int64_t queued = 0;  // the monotonic clock at Submit, for the group window
  };
  struct QueuedAction {
    Action action;
    std::shared_ptr<std::promise<ActionResult>> done;
    std::size_t after;  // how many queued reports came before it
  };
  struct Work;

  struct Draft;
  enum class Committed { kYes, kNo, kAgain };

  // One pass: the phases below on a draft of the changes, one commit, then memory and the
  // events follow. Judged again from the store's sites when another board overtook it.
  void Pass(std::vector<Waiting>& group, QueuedAction* action, TimeMs now,
            std::int64_t steady);
  void DraftGap(Draft& draft, TimeMs now, std::int64_t steady);
  std::vector<const Waiting*> DraftReports(Draft& draft, std::vector<Waiting>& group,
                                           std::vector<const Waiting*>& refused);
  void DraftDeadlines(Draft& draft, const std::vector<std::string>& due, TimeMs now);
  ActionResult DraftAction(Draft& draft, const Action& action, TimeMs now);
  void HoldSilencedEvents(Draft& draft);
  Committed CommitDraft(Draft& draft, int attempt, TimeMs now, std::int64_t steady);
  void PublishDraft(Draft& draft, const std::vector<std::string>& due, TimeMs now,
                    std::int64_t steady);
  std::optional<TimeMs> GapEnd(TimeMs now, std::int64_t steady) const;
  bool FollowDue(std::int64_t steady) const {
    return options_.follow_ms > 0 && steady - last_follow_ >= options_.follow_ms;
  }
  // Asks whether this board judges, and reads what the other boards committed into memory;
  // false when the store failed.
  bool Follow(std::int64_t steady);
  // How long after a deadline this board judges it: 0 while it is the judging board.
  std::int64_t Lag() const { return judging_.load() ? 0 : options_.takeover_ms; }
  // Asks the store whether this board judges; a store that fails to answer leaves this board
  // judging (its commits say whether it can).
  void AskJudging(std::int64_t steady);
  // Takes sites as stored now into memory and the deadlines, and drops `gone`. `held` holds
  // each site's record in the table published last (nullptr: none), or is empty to look
  // them up.
  void Absorb(std::vector<Site> sites, std::vector<const Site*> held,
              std::vector<std::string> gone);
  // Tells of a failure of the store on stderr, at most once per 10 s with the count of
  // those not told, so a store that is away does not flood the journal.
  void Complain(const char* what, const StoreError& error, std::int64_t steady);

  Registry& registry_;
  Store& store_;
  Clock& clock_;
  const WriterOptions options_;
  const std::function<void(const std::vector<Event>&)> publish_;
  LatencyHistogram* const commit_latency_;
  std::function<void(const Site&)> created_elsewhere_;
  std::function<void()> records_changed_;

  // The writer thread's own.
  DeadlineQueue deadlines_;
  TimeMs last_wall_ = 0;          // the clocks at the last committed pass
  std::int64_t last_steady_ = 0;
  std::optional<TimeMs> gap_from_;  // a gap found but not yet committed
  // The first commit the store failed since the last one it took: while the store cannot
  // take commits the board is not listening, and the span is a gap like a restart's.
  std::optional<TimeMs> outage_from_;
  std::int64_t retry_steady_ = 0;   // after a failed commit, no pass for its own sake before
  std::int64_t last_follow_ = 0;    // the monotonic clock at the last follow
  std::optional<std::int64_t> complained_;  // the monotonic clock when a failure was last told
  std::uint64_t untold_ = 0;             // failures since, not told

  std::atomic<bool> can_commit_{true};  // Open() committed, or the board did not start
  std::atomic<bool> judging_{true};     // written by the writer's thread only
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> conflicts_{0};
  std::atomic<std::uint64_t> wake_ups_{0};
  std::atomic<std::size_t> passes_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Waiting> queue_;
  std::deque<QueuedAction> actions_;
  std::optional<TimeMs> earliest_;  // the earliest deadline, for the wait (under mutex_)
  bool stopping_ = false;
};

}  // namespace venkoip::board
