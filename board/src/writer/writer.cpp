#include "writer/writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace venkoip::board {

namespace {

// A transaction holds at most this many reports, so one commit's duration stays bounded
// whatever the backlog; the rest go in the next one, right after.
constexpr std::size_t kMaxGroup = 4096;

Event BoardEvent(TimeMs from, TimeMs to) {
  Event event{EventKind::kBoard, std::string(), std::string(), std::string(), State::kUp, to};
  event.value = to;
  event.previous_value = from;
  return event;
}

}  // namespace

// A site as this pass changes it, before the commit.
struct Writer::Work {
  SiteWrite write;
};

Writer::Writer(Registry& registry, Store& store, Clock& clock, WriterOptions options,
               std::function<void(const std::vector<Event>&)> publish,
               LatencyHistogram* commit_latency)
    : registry_(registry), store_(store), clock_(clock), options_(options),
      publish_(std::move(publish)), commit_latency_(commit_latency) {}

void Writer::Open() {
  std::vector<Site> sites = store_.LoadSites();
  const TimeMs now = clock_.NowMs();
  const Rules& rules = registry_.rules();
  Batch batch;
  if (std::optional<TimeMs> heartbeat = store_.LastHeartbeat()) {
    // Whatever happened since the last heartbeat, no board heard it.
    batch.events.push_back(BoardEvent(std::min(*heartbeat, now), now));
    for (Site& site : sites) {
      const State state = site.state;
      if (Rearm(site, rules, now)) batch.sites.push_back(SiteWrite{site, false, state, 0, false});
    }
  }
  batch.heartbeat = now;
  store_.Commit(batch);
  for (const Site& site : sites) deadlines_.Set(site.id, NextDeadline(site, rules));
  registry_.Load(std::move(sites));
  last_wall_ = now;
  last_steady_ = clock_.SteadyMs();
  {
    std::lock_guard lock(mutex_);
    earliest_ = deadlines_.Earliest();
  }
  publish_(batch.events);
}

bool Writer::KnowsSite(const std::string& site) const { return registry_.Contains(site); }

std::size_t Writer::SiteCount() const { return registry_.Size(); }

void Writer::Submit(Report report, Ticket ticket) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    // Stamped here, under the queue's lock: a report queued before the writer takes the
    // queue is older than the time the writer judges deadlines at.
    report.time = clock_.NowMs();
    was_empty = queue_.empty();
    queue_.push_back({std::move(report), ticket});
  }
  if (was_empty) wake_.notify_one();
}

void Writer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

void Writer::Run() {
  std::vector<Waiting> group;
  for (;;) {
    TimeMs now;
    std::int64_t steady;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!queue_.empty() || stopping_) break;
        now = clock_.NowMs();
        steady = clock_.SteadyMs();
        if (earliest_ && *earliest_ <= now) break;
        // After a failed commit the heartbeat and a gap wait for the retry.
        const bool held_off = steady < retry_steady_;
        if (!held_off && steady - last_steady_ >= options_.heartbeat_ms) break;
        if (!held_off && GapEnd(now, steady)) break;
        TimeMs until = now + std::min(std::max(options_.heartbeat_ms - (steady - last_steady_),
                                               retry_steady_ - steady),
                                      options_.longest_wait_ms);
        if (earliest_) until = std::min(until, *earliest_);
        clock_.WaitUntil(lock, wake_, until);
        ++wake_ups_;
      }
      if (queue_.size() <= kMaxGroup) {
        group.swap(queue_);
      } else {
        group.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + kMaxGroup));
        queue_.erase(queue_.begin(), queue_.begin() + kMaxGroup);
      }
      last = stopping_ && queue_.empty();
      // Every report taken arrived before this instant.
      now = clock_.NowMs();
      steady = clock_.SteadyMs();
    }
    Pass(group, now, steady);
    group.clear();
    if (last) return;
  }
}

std::optional<TimeMs> Writer::GapEnd(TimeMs now, std::int64_t steady) const {
  // Where the wall clock should be, had it moved as the monotonic one did.
  const TimeMs expected = last_wall_ + (steady - last_steady_);
  if (now - expected > options_.step_tolerance_ms) return expected;
  return std::nullopt;
}

void Writer::Pass(std::vector<Waiting>& group, TimeMs now, std::int64_t steady) {
  ++passes_;
  const Rules& rules = registry_.rules();
  std::unordered_map<std::string, Work> work;
  std::vector<std::string> order;  // the sites in the order first touched
  auto touch = [&](const std::string& id) -> Work* {
    auto it = work.find(id);
    if (it != work.end()) return &it->second;
    std::optional<Site> site = registry_.Find(id);
    if (!site) return nullptr;
    const State state = site->state;
    order.push_back(id);
    return &work.emplace(id, Work{SiteWrite{std::move(*site), false, state, 0, false}})
                .first->second;
  };
  Batch batch;

  // The wall clock jumped ahead: the time in between is a gap like a restart's.
  if (std::optional<TimeMs> from = GapEnd(now, steady); from || gap_from_) {
    if (!gap_from_) gap_from_ = *from;
    std::fprintf(stderr, "venkoip-board: the wall clock moved %lld ms ahead of the monotonic "
                         "clock; sites are judged again from now\n",
                 static_cast<long long>(now - *gap_from_));
    batch.events.push_back(BoardEvent(*gap_from_, now));
    for (const Site& site : registry_.Sites()) {
      Site copy = site;
      if (Rearm(copy, rules, now)) touch(site.id)->write.site = copy;
    }
  }

  // Reports first, in arrival order: each was received before `now`.
  std::vector<const Waiting*> taken;
  std::size_t created = 0;
  for (Waiting& waiting : group) {
    const Report& report = waiting.report;
    Work* w = touch(report.site);
    if (w == nullptr) {
      if (registry_.Size() + created >= options_.max_sites) {
        waiting.ticket.Complete(Outcome::too_many_sites);
        continue;
      }
      ++created;
      order.push_back(report.site);
      w = &work.emplace(report.site, Work{SiteWrite{NewSite(report), true, State::kUp, 1, true}})
               .first->second;
    } else {
      SiteWrite& write = w->write;
      if (report.address != write.site.address) write.history_changed = true;
      std::vector<Event> events = ApplyReport(write.site, rules, report);
      ++write.reports_added;
      batch.events.insert(batch.events.end(), std::make_move_iterator(events.begin()),
                          std::make_move_iterator(events.end()));
    }
    batch.reports.push_back(report);
    taken.push_back(&waiting);
  }

  // Then the deadlines that came due by `now`.
  std::vector<std::string> due = deadlines_.PopDue(now);
  const std::size_t first_deadline_event = batch.events.size();
  std::size_t turned = 0;  // sites that turned late or down in this pass
  for (const std::string& id : due) {
    Work* w = touch(id);
    if (w == nullptr) continue;
    std::vector<Event> events = AdvanceSite(w->write.site, rules, now);
    turned += !events.empty();
    batch.events.insert(batch.events.end(), std::make_move_iterator(events.begin()),
                        std::make_move_iterator(events.end()));
  }
  if (turned >= options_.summary_sites) {
    std::size_t watched = 0;  // sites that could turn: not down before this pass
    for (const Site& site : registry_.Sites()) watched += site.state != State::kDown;
    if (static_cast<double>(turned) >= options_.summary_share * static_cast<double>(watched)) {
      for (std::size_t i = first_deadline_event; i < batch.events.size(); ++i) {
        batch.events[i].deliver = false;
      }
      Event summary{EventKind::kSummary, std::string(), std::string(), std::string(),
                    State::kLate, now};
      summary.value = static_cast<std::int64_t>(turned);
      batch.events.push_back(std::move(summary));
    }
  }

  for (const std::string& id : order) batch.sites.push_back(work.at(id).write);
  batch.heartbeat = now;

  bool committed = true;
  const auto start = std::chrono::steady_clock::now();
  try {
    store_.Commit(batch);
  } catch (const StoreError& error) {
    committed = false;
    std::fprintf(stderr, "venkoip-board: store: %s\n", error.what());
  }
  if (commit_latency_ != nullptr) {
    commit_latency_->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  if (!committed) {
    // Nothing changed: memory is as it was, the reports are refused, and the deadlines taken
    // are judged again shortly.
    for (const Waiting* waiting : taken) waiting->ticket.Complete(Outcome::store_failed);
    for (const std::string& id : due) deadlines_.Set(id, now + options_.retry_ms);
    retry_steady_ = steady + options_.retry_ms;
  } else {
    std::vector<Site> sites;
    sites.reserve(batch.sites.size());
    for (SiteWrite& write : batch.sites) sites.push_back(std::move(write.site));
    registry_.Put(sites);
    for (const Site& site : sites) deadlines_.Set(site.id, NextDeadline(site, rules));
    for (const std::string& id : due) {
      if (work.count(id) == 0) deadlines_.Set(id, std::nullopt);
    }
    // Answered only now: a 200 means the report is on disk.
    for (const Waiting* waiting : taken) waiting->ticket.Complete(Outcome::stored);
    stored_ += taken.size();
    gap_from_.reset();
    last_wall_ = now;
    last_steady_ = steady;
    publish_(batch.events);
  }
  std::lock_guard lock(mutex_);
  earliest_ = deadlines_.Earliest();
}

}  // namespace venkoip::board
