/*
 * Turns queued reports into store transactions. Submit appends under the mutex; Run, on the writer
 * thread, takes a group, and CommitGroup applies it to the registry, commits it as one batch,
 * completes the tickets and then delivers the events. The mutex guards only queue_ and stopping_,
 * so reports can still be queued while a commit is under way. StoreAndDeliver commits and delivers
 * changes that have no ticket waiting.
 */
#include "report_writer.h"

#include <chrono>
#include <cstdio>

namespace venkoip::board {

namespace {

// A transaction holds at most this many reports, so one commit's duration stays bounded
// whatever the backlog; the rest go in the next one, right after.
constexpr std::size_t kMaxGroup = 4096;
constexpr std::int64_t kPruneEveryMs = 3600 * 1000;

TimeMs wall_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void deliver(const std::vector<Delivery*>& deliveries, const std::vector<Event>& events) {
  for (const Event& event : events) {
    for (Delivery* delivery : deliveries) delivery->Post(event);
  }
}

}  // namespace

ReportWriter::ReportWriter(Registry& registry, Store& store, std::vector<Delivery*> deliveries,
                           LatencyHistogram& commit_latency, std::int64_t keep_ms)
    : registry_(registry), store_(store), deliveries_(std::move(deliveries)),
      commit_latency_(commit_latency), keep_ms_(keep_ms) {}

bool ReportWriter::KnowsSite(const std::string& site) const { return registry_.Contains(site); }

std::size_t ReportWriter::SiteCount() const { return registry_.Size(); }

void ReportWriter::Submit(Report report, Ticket ticket) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty();
    queue_.push_back({std::move(report), ticket});
  }
  // The writer sleeps only on an empty queue, so only the push that ends the emptiness needs to
  // wake it; later ones are seen when it next tests the condition.
  if (was_empty) wake_.notify_one();
}

void ReportWriter::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

void ReportWriter::Run() {
  // Also sets last_prune_, so the hourly interval counts from the start of the thread.
  PruneNow(wall_now());
  std::vector<Waiting> group;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every report answered
      if (queue_.size() <= kMaxGroup) {
        // group is empty here, so the swap leaves queue_ empty and moves no report while the lock
        // is held.
        group.swap(queue_);
      } else {
        // Takes the oldest reports and keeps arrival order: 10000 waiting go as 4096, 4096 and
        // 1808 if no more arrive.
        group.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + kMaxGroup));
        queue_.erase(queue_.begin(), queue_.begin() + kMaxGroup);
      }
    }
    CommitGroup(group);
    group.clear();
  }
}

void ReportWriter::CommitGroup(std::vector<Waiting>& group) {
  Batch batch;
  // Points into group, which must not be resized or cleared until these tickets are completed.
  std::vector<const Ticket*> applied;
  applied.reserve(group.size());
  for (Waiting& waiting : group) {
    // The rules run here, in arrival order; the table refuses a new site when full even if
    // the reception's own check let it through a moment earlier.
    std::optional<Change> change = registry_.Apply(waiting.report);
    if (!change) {
      // Answered at once: the report changed nothing, so it has no part in the commit to wait for.
      waiting.ticket.Complete(Outcome::too_many_sites);
      continue;
    }
    batch.Add(waiting.report, *change);
    applied.push_back(&waiting.ticket);
  }
  if (applied.empty()) return;

  bool committed = true;
  auto start = std::chrono::steady_clock::now();
  try {
    store_.Commit(batch);
  } catch (const StoreError& error) {
    committed = false;
    std::fprintf(stderr, "venkoip-board: store: %s\n", error.what());
  }
  // Failed commits are timed too.
  commit_latency_.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  // Answered only now: a 200 means the report is on disk.
  for (const Ticket* ticket : applied) {
    ticket->Complete(committed ? Outcome::stored : Outcome::store_failed);
  }
  // After a failed commit nothing is counted as stored and none of the batch's events are
  // delivered.
  if (!committed) return;
  stored_ += applied.size();
  deliver(deliveries_, batch.events);
  TimeMs now = wall_now();
  // Checked only after a successful commit, so pruning waits for reports to arrive.
  if (now - last_prune_ >= kPruneEveryMs) PruneNow(now);
}

void ReportWriter::PruneNow(TimeMs now) {
  // Set before the attempt, so a failed prune is not repeated after every commit but waits out the
  // interval.
  last_prune_ = now;
  try {
    store_.Prune(now - keep_ms_);
  } catch (const StoreError& error) {
    std::fprintf(stderr, "venkoip-board: store: pruning the report log: %s\n", error.what());
  }
}

void StoreAndDeliver(Store& store, const std::vector<Delivery*>& deliveries,
                     std::vector<Change>&& changes) {
  Batch batch;
  for (const Change& change : changes) batch.Add(change);
  try {
    store.Commit(batch);
  } catch (const StoreError& error) {
    std::fprintf(stderr, "venkoip-board: store: %s\n", error.what());
  }
  deliver(deliveries, batch.events);
}

}  // namespace venkoip::board
