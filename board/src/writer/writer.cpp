#include "writer/writer.h"

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>
#include <utility>

namespace venkoip::board {

namespace {

// A transaction holds at most this many reports, so one commit's duration stays bounded
// whatever the backlog; the rest go in the next one, right after.
constexpr std::size_t kMaxGroup = 4096;

// A pass that another board's commit overtook is judged again from the sites as stored, up
// to this many times in all before its reports are refused (503) like a failed commit's.
constexpr int kAttempts = 4;

// A failing store is told on stderr at most this often.
constexpr std::int64_t kComplainMs = 10'000;

// A span in which no board listened, with its cause: "restart" (no board ran), "clock" (the
// wall clock jumped ahead) or "store" (the store took no commit).
Event BoardEvent(TimeMs from, TimeMs to, const char* cause) {
  Event event{EventKind::kBoard, std::string(), std::string(), std::string(), State::kUp, to};
  event.value = to;
  event.previous_value = from;
  event.detail = cause;
  return event;
}

constexpr TimeMs kDayMs = 86'400'000;

bool IsAction(EventKind kind) {
  return kind == EventKind::kForget || kind == EventKind::kSilence ||
         kind == EventKind::kUnsilence;
}

}  // namespace

std::string SelectionText(const Action& action) {
  std::string text;
  if (action.silent_days) text = "silent_days=" + std::to_string(*action.silent_days);
  if (action.pattern) text += (text.empty() ? "pattern=" : " pattern=") + *action.pattern;
  return text;
}

// A site as this pass changes it, before the commit.
struct Writer::Work {
  SiteWrite write;
  const Site* before = nullptr;  // its record in the table the pass started from (nullptr: new)
};

Writer::Writer(Registry& registry, Store& store, Clock& clock, WriterOptions options,
               std::function<void(const std::vector<Event>&)> publish,
               LatencyHistogram* commit_latency)
    : registry_(registry), store_(store), clock_(clock), options_(options),
      publish_(std::move(publish)), commit_latency_(commit_latency) {}

void Writer::Open() {
  const Rules& rules = registry_.rules();
  for (int attempt = 1;; ++attempt) {
    std::vector<Site> sites = store_.LoadSites();
    const TimeMs now = clock_.NowMs();
    Batch batch;
    if (std::optional<TimeMs> heartbeat = store_.LastHeartbeat()) {
      // Whatever happened since the last heartbeat, no board heard it.
      batch.events.push_back(BoardEvent(std::min(*heartbeat, now), now, "restart"));
      for (Site& site : sites) {
        const State state = site.state;
        if (Rearm(site, rules, now)) {
          batch.sites.push_back(SiteWrite{site, false, state, 0, false});
        }
      }
    }
    batch.heartbeat = now;
    try {
      store_.Commit(batch);
    } catch (const StoreConflict&) {
      // A board that started at the same instant re-armed them first: read them again.
      if (attempt < kAttempts) continue;
      throw;
    }
    // The committed versions of the sites re-armed.
    std::unordered_map<std::string, std::int64_t> versions;
    for (const SiteWrite& write : batch.sites) {
      versions.emplace(write.site.id, write.site.version);
    }
    for (Site& site : sites) {
      if (auto it = versions.find(site.id); it != versions.end()) site.version = it->second;
      deadlines_.Set(site.id, WakeAt(site, rules));
    }
    registry_.Publish(SiteTable::Of(std::move(sites)));
    std::erase_if(batch.events, [](const Event& e) { return !e.recorded; });
    last_wall_ = now;
    last_steady_ = last_follow_ = clock_.SteadyMs();
    if (options_.follow_ms > 0) AskJudging(last_steady_);
    {
      std::lock_guard lock(mutex_);
      earliest_ = deadlines_.Earliest();
    }
    publish_(batch.events);
    return;
  }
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
    queue_.push_back({std::move(report), ticket, clock_.SteadyMs()});
    // A writer waiting for the group to fill is woken when it is full.
    if (options_.group_window_ms > 0 && queue_.size() == options_.group_target) was_empty = true;
  }
  if (was_empty) wake_.notify_one();
}

std::future<ActionResult> Writer::Act(Action action) {
  auto done = std::make_shared<std::promise<ActionResult>>();
  std::future<ActionResult> result = done->get_future();
  {
    std::lock_guard lock(mutex_);
    actions_.push_back(QueuedAction{std::move(action), std::move(done), queue_.size()});
  }
  wake_.notify_one();
  return result;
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
  std::optional<QueuedAction> action;
  for (;;) {
    TimeMs now;
    std::int64_t steady;
    bool last = false;
    bool follow_only = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!actions_.empty() || stopping_) break;
        if (!queue_.empty() && options_.group_window_ms == 0) break;
        now = clock_.NowMs();
        steady = clock_.SteadyMs();
        // The window is measured on the monotonic clock, so a step of the wall clock neither
        // holds reports back nor cuts their group short.
        const std::optional<std::int64_t> group_due =
            queue_.empty() ? std::nullopt
                           : std::optional<std::int64_t>(queue_.front().queued +
                                                         options_.group_window_ms);
        if (group_due && (queue_.size() >= options_.group_target || *group_due <= steady)) break;
        if (earliest_ && *earliest_ + Lag() <= now) break;
        // After a failed commit the heartbeat and a gap wait for the retry.
        const bool held_off = steady < retry_steady_;
        if (!held_off && steady - last_steady_ >= options_.heartbeat_ms) break;
        if (!held_off && GapEnd(now, steady)) break;
        // Following commits nothing: no pass for it.
        if (FollowDue(steady)) {
          follow_only = true;
          break;
        }
        TimeMs until = now + std::min(std::max(options_.heartbeat_ms - (steady - last_steady_),
                                               retry_steady_ - steady),
                                      options_.longest_wait_ms);
        if (earliest_) until = std::min(until, *earliest_ + Lag());
        if (group_due) until = std::min(until, now + (*group_due - steady));
        if (options_.follow_ms > 0) {
          until = std::min(until, now + (last_follow_ + options_.follow_ms - steady));
        }
        clock_.WaitUntil(lock, wake_, until);
        ++wake_ups_;
      }
    }
    if (follow_only) {
      Follow(steady);
      continue;
    }
    {
      std::unique_lock lock(mutex_);
      // A pass ends with at most one action, after the reports that came before it.
      std::size_t take = std::min(queue_.size(), kMaxGroup);
      if (!actions_.empty() && actions_.front().after <= take) {
        take = actions_.front().after;
        action = std::move(actions_.front());
        actions_.pop_front();
      }
      if (take == queue_.size()) {
        group.swap(queue_);
      } else {
        group.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + take));
        queue_.erase(queue_.begin(), queue_.begin() + take);
      }
      for (QueuedAction& queued : actions_) queued.after -= take;
      last = stopping_ && queue_.empty() && actions_.empty();
      // Every report taken arrived before this instant.
      now = clock_.NowMs();
      steady = clock_.SteadyMs();
    }
    Pass(group, action ? &*action : nullptr, now, steady);
    group.clear();
    action.reset();
    if (last) return;
  }
}

void Writer::AskJudging(std::int64_t steady) {
  bool judging = true;
  try {
    judging = store_.Judging();
  } catch (const StoreError& error) {
    Complain("asking which board judges", error, steady);
  }
  if (judging != judging_.load()) {
    std::fprintf(stderr, judging ? "venkoip-board: this board judges the sites' deadlines\n"
                                 : "venkoip-board: another board judges the sites' deadlines; "
                                   "this one judges those it leaves %lld ms overdue\n",
                 static_cast<long long>(options_.takeover_ms));
    judging_ = judging;
  }
}

bool Writer::Follow(std::int64_t steady) {
  last_follow_ = steady;
  AskJudging(steady);
  SiteChanges changes;
  try {
    // What this board holds stays alive in this table while the store reads.
    const std::shared_ptr<const SiteTable> table = registry_.Table();
    changes = store_.Follow([&table](const std::string& id) { return table->FindSite(id); });
  } catch (const StoreError& error) {
    Complain("following the other boards", error, steady);
    return false;
  }
  Absorb(std::move(changes.sites), std::move(changes.held), std::move(changes.forgotten));
  return true;
}

void Writer::Absorb(std::vector<Site> sites, std::vector<const Site*> held,
                    std::vector<std::string> gone) {
  const std::shared_ptr<const SiteTable> table = registry_.Table();
  const Rules& rules = registry_.rules();
  if (held.empty()) {
    for (const Site& site : sites) held.push_back(table->FindSite(site.id));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // This board's own commits come back as they are in memory already.
    if (held[i] != nullptr && held[i]->version == sites[i].version) continue;
    deadlines_.Set(sites[i].id, WakeAt(sites[i], rules));
    if (held[i] == nullptr && created_elsewhere_) created_elsewhere_(sites[i]);
    if (kept != i) {
      sites[kept] = std::move(sites[i]);
      held[kept] = held[i];
    }
    ++kept;
  }
  sites.resize(kept);
  held.resize(kept);
  std::erase_if(gone, [&](const std::string& id) { return table->Find(id) == nullptr; });
  if (sites.empty() && gone.empty()) return;
  for (const std::string& id : gone) deadlines_.Set(id, std::nullopt);
  registry_.Publish(table->With(std::move(sites), gone, held));
  std::lock_guard lock(mutex_);
  earliest_ = deadlines_.Earliest();
}

void Writer::Complain(const char* what, const StoreError& error, std::int64_t steady) {
  if (complained_ && steady - *complained_ < kComplainMs) {
    ++untold_;
    return;
  }
  if (untold_ > 0) {
    std::fprintf(stderr, "venkoip-board: store: %s: %s (and %llu more failures since the last "
                         "one told)\n",
                 what, error.what(), static_cast<unsigned long long>(untold_));
  } else {
    std::fprintf(stderr, "venkoip-board: store: %s: %s\n", what, error.what());
  }
  complained_ = steady;
  untold_ = 0;
}

std::optional<TimeMs> Writer::GapEnd(TimeMs now, std::int64_t steady) const {
  // Where the wall clock should be, had it moved as the monotonic one did.
  const TimeMs expected = last_wall_ + (steady - last_steady_);
  if (now - expected > options_.step_tolerance_ms) return expected;
  return std::nullopt;
}

// One pass's changes before the commit that stores them: copies of the sites it touched
// (of the table the writer published last), in the order first touched, and the batch.
struct Writer::Draft {
  explicit Draft(std::shared_ptr<const SiteTable> from) : table(std::move(from)) {}

  std::shared_ptr<const SiteTable> table;
  std::unordered_map<std::string, Work> work;
  std::vector<std::string> order;
  Batch batch;
  std::vector<const Site*> held;  // for each of batch.sites, its Work's before
  // Silences that ended in this pass, each site's end: the events before it stay unheard.
  std::unordered_map<std::string, TimeMs> ended_silences;

  // The pass's copy of a known site, made on first touch; nothing for an unknown one.
  Work* Touch(const std::string& id) {
    auto it = work.find(id);
    if (it != work.end()) return &it->second;
    const Site* before = table->FindSite(id);
    if (before == nullptr) return nullptr;
    order.push_back(id);
    return &work.emplace(id, Work{SiteWrite{*before, false, before->state, 0, false}, before})
                .first->second;
  }

  void Add(std::vector<Event>&& events) {
    batch.events.insert(batch.events.end(), std::make_move_iterator(events.begin()),
                        std::make_move_iterator(events.end()));
  }
};

void Writer::Pass(std::vector<Waiting>& group, QueuedAction* queued, TimeMs now,
                  std::int64_t steady) {
  ++passes_;
  if (FollowDue(steady)) Follow(steady);
  const std::vector<std::string> due = deadlines_.PopDue(now - Lag());
  std::vector<const Waiting*> refused;  // beyond the limit of sites
  for (int attempt = 1;; ++attempt) {
    // Only this thread publishes, so this is the table every change below starts from.
    Draft draft(registry_.Table());
    DraftGap(draft, now, steady);
    const std::vector<const Waiting*> taken = DraftReports(draft, group, refused);
    DraftDeadlines(draft, due, now);
    ActionResult result;
    if (queued != nullptr) result = DraftAction(draft, queued->action, now);
    HoldSilencedEvents(draft);
    bool records_changed = !draft.batch.forget.empty();
    for (const std::string& id : draft.order) {
      Work& work = draft.work.at(id);
      SiteWrite& write = work.write;
      if (!write.created) {
        const Site& before = *work.before;
        write.records_changed = write.site.address != before.address ||
                                write.site.state != before.state ||
                                (write.site.conflict_since != 0) != (before.conflict_since != 0);
      }
      records_changed = records_changed || write.created || write.records_changed;
      draft.batch.sites.push_back(write);
      draft.held.push_back(work.before);
    }
    draft.batch.heartbeat = now;

    const Committed outcome = CommitDraft(draft, attempt, now, steady);
    if (outcome == Committed::kAgain) continue;
    if (outcome == Committed::kNo) {
      // Nothing changed: memory is as it was, the reports are refused, and the deadlines taken
      // are judged again shortly.
      for (const Waiting* waiting : taken) waiting->ticket.Complete(Outcome::store_failed);
      for (const std::string& id : due) deadlines_.Set(id, now - Lag() + options_.retry_ms);
      retry_steady_ = steady + options_.retry_ms;
      result.status = ActionResult::Status::kStoreFailed;
    } else {
      PublishDraft(draft, due, now, steady);
      if (records_changed && records_changed_) records_changed_();
      // Answered only now: a 200 means the report is on disk.
      stored_ += taken.size();
      for (const Waiting* waiting : taken) waiting->ticket.Complete(Outcome::stored);
      // A selection that took no site made no event (its result keeps id 0).
      const bool eventless = queued != nullptr && (queued->action.dry_run ||
                             (queued->action.kind == Action::Kind::kForgetSelection &&
                              result.count == 0));
      if (queued != nullptr && result.status == ActionResult::Status::kDone && !eventless) {
        result.event = draft.batch.events.back();
      }
    }
    if (queued != nullptr) queued->done->set_value(std::move(result));
    break;
  }
  for (const Waiting* waiting : refused) waiting->ticket.Complete(Outcome::too_many_sites);
  std::lock_guard lock(mutex_);
  earliest_ = deadlines_.Earliest();
}

// The wall clock jumped ahead, or the store took no commit for a while: the time in between
// is a gap like a restart's. A pass that comes during the outage builds the same gap and
// fails with it; the one the store takes records it.
void Writer::DraftGap(Draft& draft, TimeMs now, std::int64_t steady) {
  const std::optional<TimeMs> from = GapEnd(now, steady);
  if (!from && !gap_from_ && !outage_from_) return;
  const char* cause = "clock";
  if (from || gap_from_) {
    if (!gap_from_) gap_from_ = *from;
    std::fprintf(stderr, "venkoip-board: the wall clock moved %lld ms ahead of the monotonic "
                         "clock; sites are judged again from now\n",
                 static_cast<long long>(now - *gap_from_));
  }
  if (outage_from_ && (!gap_from_ || *outage_from_ < *gap_from_)) cause = "store";
  const TimeMs gap_start = std::min(gap_from_.value_or(now), outage_from_.value_or(now));
  draft.batch.events.push_back(BoardEvent(gap_start, now, cause));
  const Rules& rules = registry_.rules();
  draft.table->VisitAll([&](const SiteTable::Entry& entry) {
    Site copy = *entry.site;
    if (Rearm(copy, rules, now)) draft.Touch(copy.id)->write.site = std::move(copy);
    return true;
  });
}

// Reports first, in arrival order: each was received before the pass's `now`. Returns the
// reports taken; those beyond the limit of sites go to `refused`.
std::vector<const Writer::Waiting*> Writer::DraftReports(Draft& draft, std::vector<Waiting>& group,
                                                         std::vector<const Waiting*>& refused) {
  const Rules& rules = registry_.rules();
  std::vector<const Waiting*> taken;
  refused.clear();
  std::size_t created = 0;
  for (const Waiting& waiting : group) {
    const Report& report = waiting.report;
    Work* w = draft.Touch(report.site);
    if (w == nullptr) {
      if (draft.table->size() + created >= options_.max_sites) {
        refused.push_back(&waiting);
        continue;
      }
      ++created;
      draft.order.push_back(report.site);
      draft.work.emplace(report.site, Work{SiteWrite{NewSite(report), true, State::kUp, 1, true}});
    } else {
      SiteWrite& write = w->write;
      if (report.address != write.site.address) write.history_changed = true;
      draft.Add(ApplyReport(write.site, rules, report));
      ++write.reports_added;
    }
    draft.batch.reports.push_back(report);
    taken.push_back(&waiting);
  }
  return taken;
}

// Then the deadlines that came due by `now`: the transitions, folded into one summary when
// many sites turn at once, and the ends of silences.
void Writer::DraftDeadlines(Draft& draft, const std::vector<std::string>& due, TimeMs now) {
  const Rules& rules = registry_.rules();
  const std::size_t first_deadline_event = draft.batch.events.size();
  std::size_t turned = 0;  // sites that turned late or down in this pass
  // A silence that ends announces the state of a site that is not up: the hooks did not
  // hear of it meanwhile. Those announcements are no transitions: they come after the
  // summary rule, and the events before the end stay undelivered (ended_silences).
  std::vector<Event> silences_ended;
  for (const std::string& id : due) {
    Work* w = draft.Touch(id);
    if (w == nullptr) continue;
    Site& site = w->write.site;
    std::vector<Event> events = AdvanceSite(site, rules, now);
    turned += !events.empty();
    const TimeMs silenced_until = site.silenced_until;
    if (silenced_until != 0 && now >= silenced_until) {
      draft.ended_silences.emplace(id, silenced_until);
      // A transition after the end is delivered itself and tells the state already.
      const bool told = std::any_of(events.begin(), events.end(),
                                    [&](const Event& e) { return e.time >= silenced_until; });
      std::optional<Event> again = EndSilence(site, now);
      if (again && !told) silences_ended.push_back(std::move(*again));
    }
    draft.Add(std::move(events));
  }
  if (turned >= options_.summary_sites) {
    // The sites that could turn: those not down before this pass.
    const std::size_t watched = draft.table->size() - draft.table->count(State::kDown);
    if (static_cast<double>(turned) >= options_.summary_share * static_cast<double>(watched)) {
      for (std::size_t i = first_deadline_event; i < draft.batch.events.size(); ++i) {
        draft.batch.events[i].deliver = false;
      }
      Event summary{EventKind::kSummary, std::string(), std::string(), std::string(),
                    State::kLate, now};
      summary.value = static_cast<std::int64_t>(turned);
      draft.batch.events.push_back(std::move(summary));
    }
  }
  draft.Add(std::move(silences_ended));
}

// Then the operator's action that ends this pass, with its event last.
ActionResult Writer::DraftAction(Draft& draft, const Action& action, TimeMs now) {
  ActionResult result;
  Event event{EventKind::kForget, std::string(), std::string(), std::string(), State::kUp, now};
  event.actor = action.actor;
  std::vector<std::string> forgotten;
  switch (action.kind) {
    case Action::Kind::kSilence:
    case Action::Kind::kUnsilence: {
      Work* w = draft.Touch(action.site);
      if (w == nullptr) {
        result.status = ActionResult::Status::kNoSuchSite;
        break;
      }
      Site& site = w->write.site;
      const bool silence = action.kind == Action::Kind::kSilence;
      const bool was_silenced = site.silenced_until > now;
      site.silenced_until = silence ? action.until : 0;
      site.silence_reason = silence ? action.reason : std::string();
      event.kind = silence ? EventKind::kSilence : EventKind::kUnsilence;
      event.site = site.id;
      event.address = site.address;
      event.state = site.state;
      event.value = site.silenced_until;
      event.detail = site.silence_reason;
      result.count = 1;
      // As when a silence ends by itself: the hooks learn a state they did not hear of.
      if (!silence && was_silenced) {
        if (std::optional<Event> again = StateAnnouncement(site, now)) {
          draft.batch.events.push_back(std::move(*again));
        }
      }
      break;
    }
    case Action::Kind::kForget:
      if (draft.work.count(action.site) == 0 && draft.table->Find(action.site) == nullptr) {
        result.status = ActionResult::Status::kNoSuchSite;
        break;
      }
      forgotten.push_back(action.site);
      event.detail = action.site;
      break;
    case Action::Kind::kForgetSelection: {
      const TimeMs cut = action.silent_days ? now - *action.silent_days * kDayMs : 0;
      auto chosen = [&](const Site& site) {
        if (action.silent_days && site.last_report > cut) return false;
        return !action.pattern || fnmatch(action.pattern->c_str(), site.id.c_str(), 0) == 0;
      };
      draft.table->VisitAll([&](const SiteTable::Entry& entry) {
        auto it = draft.work.find(entry.site->id);
        if (chosen(it != draft.work.end() ? it->second.write.site : *entry.site)) {
          forgotten.push_back(entry.site->id);
        }
        return true;
      });
      for (auto& [id, w] : draft.work) {
        if (w.write.created && chosen(w.write.site)) forgotten.push_back(id);
      }
      event.detail = SelectionText(action);
      event.previous_value = 1;
      break;
    }
  }
  // A selection that takes no site changes nothing: no commit, no event.
  if (action.dry_run || (action.kind == Action::Kind::kForgetSelection && forgotten.empty())) {
    // Only counted: nothing goes, and there is no event.
    result.count = forgotten.size();
    return result;
  }
  if (!forgotten.empty() || action.kind == Action::Kind::kForgetSelection) {
    // A forgotten site goes with everything this pass gave it.
    const std::unordered_set<std::string> gone(forgotten.begin(), forgotten.end());
    std::erase_if(draft.order, [&](const std::string& id) { return gone.count(id) != 0; });
    for (const std::string& id : forgotten) draft.work.erase(id);
    std::erase_if(draft.batch.events,
                  [&](const Event& e) { return !e.site.empty() && gone.count(e.site) != 0; });
    event.value = static_cast<std::int64_t>(forgotten.size());
    result.count = forgotten.size();
    draft.batch.forget = std::move(forgotten);
  }
  if (result.status == ActionResult::Status::kDone) draft.batch.events.push_back(std::move(event));
  return result;
}

// A silenced site's events are recorded but not delivered until its silence ends; the
// actions themselves always are.
void Writer::HoldSilencedEvents(Draft& draft) {
  for (Event& event : draft.batch.events) {
    if (event.site.empty() || IsAction(event.kind)) continue;
    auto it = draft.work.find(event.site);
    if (it == draft.work.end()) continue;
    TimeMs silenced_until = it->second.write.site.silenced_until;
    if (auto ended = draft.ended_silences.find(event.site); ended != draft.ended_silences.end()) {
      silenced_until = std::max(silenced_until, ended->second);
    }
    if (event.time < silenced_until) event.deliver = false;
  }
}

// Commits the draft. kAgain: another board changed some of its sites first, which are read
// again, and the pass is to be judged again from them as they are stored now.
Writer::Committed Writer::CommitDraft(Draft& draft, int attempt, TimeMs now, std::int64_t steady) {
  Committed outcome = Committed::kYes;
  bool reached = true;  // the store answered, whether it took the batch or not
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> overtaken;
  try {
    store_.Commit(draft.batch);
  } catch (const StoreConflict& conflict) {
    outcome = Committed::kNo;
    ++conflicts_;
    if (attempt < kAttempts) {
      overtaken = conflict.sites();
    } else {
      Complain("committing", conflict, steady);
    }
  } catch (const StoreError& error) {
    outcome = Committed::kNo;
    reached = false;
    if (!outage_from_) outage_from_ = now;
    Complain("committing", error, steady);
  }
  if (commit_latency_ != nullptr) {
    commit_latency_->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!overtaken.empty()) {
    try {
      std::vector<Site> fresh = store_.LoadSites(overtaken);
      std::erase_if(overtaken, [&](const std::string& id) {
        return std::any_of(fresh.begin(), fresh.end(), [&](const Site& s) { return s.id == id; });
      });
      Absorb(std::move(fresh), {}, std::move(overtaken));
      return Committed::kAgain;
    } catch (const StoreError& error) {
      reached = false;
      Complain("reading the sites another board changed", error, steady);
    }
  }
  can_commit_ = reached;
  return outcome;
}

// After the commit: memory, deadlines and the events follow what the store took.
void Writer::PublishDraft(Draft& draft, const std::vector<std::string>& due, TimeMs now,
                          std::int64_t steady) {
  const Rules& rules = registry_.rules();
  std::vector<Site> sites;
  sites.reserve(draft.batch.sites.size());
  for (SiteWrite& write : draft.batch.sites) sites.push_back(std::move(write.site));
  for (const Site& site : sites) deadlines_.Set(site.id, WakeAt(site, rules));
  for (const std::string& id : due) {
    if (draft.work.count(id) == 0) deadlines_.Set(id, std::nullopt);
  }
  for (const std::string& id : draft.batch.forget) deadlines_.Set(id, std::nullopt);
  if (!sites.empty() || !draft.batch.forget.empty()) {
    registry_.Publish(draft.table->With(std::move(sites), draft.batch.forget, draft.held));
  }
  if (outage_from_) {
    std::fprintf(stderr, "venkoip-board: store: commits taken again after %lld ms; sites are "
                         "judged again from now\n",
                 static_cast<long long>(now - *outage_from_));
  }
  gap_from_.reset();
  outage_from_.reset();
  last_wall_ = now;
  last_steady_ = steady;
  std::erase_if(draft.batch.events, [](const Event& e) { return !e.recorded; });
  publish_(draft.batch.events);
}

}  // namespace venkoip::board
