// The writer, the one owner of every change, on a manual clock over the real SQLite store
// (wrapped so that a test can make a commit fail or hold it): the gaps in the board's
// listening, commit-then-publish, the order of reports and deadlines, and its waiting.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/open_store.h"
#include "store_engines.h"
#include "support/support.h"
#include "writer/writer.h"

namespace venkoip::board {
namespace {

using test::Generous;
using test::ManualClock;
using test::TempDir;

constexpr TimeMs kT0 = 1'765'000'000'000;
constexpr TimeMs kS = 1000;
constexpr TimeMs kMin = 60 * kS;
constexpr TimeMs kHour = 60 * kMin;

// The real store, with commits that fail or wait when the test says so.
class ScriptedStore final : public Store {
 public:
  explicit ScriptedStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  void FailNextCommits(int count) {
    std::lock_guard lock(mutex_);
    failures_ = count;
  }
  // The next commit waits, once it has begun, until Release().
  void HoldNextCommit() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool AwaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Generous(), [this] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = holding_ = false;
    changed_.notify_all();
  }

  void Commit(Batch& batch) override {
    {
      std::unique_lock lock(mutex_);
      if (failures_ > 0) {
        --failures_;
        throw StoreError("refused by the test");
      }
      if (hold_) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holding_; });
      }
    }
    inner_->Commit(batch);
  }
  std::vector<Site> LoadSites() override { return inner_->LoadSites(); }
  std::vector<Site> LoadSites(const std::vector<std::string>& ids) override {
    return inner_->LoadSites(ids);
  }
  SiteChanges Follow(const HeldSite& held) override { return inner_->Follow(held); }
  bool Judging() override { return inner_->Judging(); }
  SinkRegistration SetSinks(const std::vector<std::string>& sinks) override {
    return inner_->SetSinks(sinks);
  }
  std::size_t SetDnsSink(const std::optional<std::string>& sink) override {
    return inner_->SetDnsSink(sink);
  }
  std::vector<DnsQueued> DnsPending(const std::string& sink, std::size_t limit) override {
    return inner_->DnsPending(sink, limit);
  }
  std::size_t DnsPendingCount(const std::string& sink) override {
    return inner_->DnsPendingCount(sink);
  }
  std::vector<DnsClaim> DnsClaims(const std::string& sink,
                                  const std::vector<std::string>& labels) override {
    return inner_->DnsClaims(sink, labels);
  }
  void DnsRecord(const std::string& sink, const DnsWrite& write) override {
    inner_->DnsRecord(sink, write);
  }
  std::optional<TimeMs> LastHeartbeat() override { return inner_->LastHeartbeat(); }
  std::vector<Event> Pending(const std::string& sink, std::size_t limit) override {
    return inner_->Pending(sink, limit);
  }
  std::size_t PendingCount(const std::string& sink) override { return inner_->PendingCount(sink); }
  void Acknowledge(const std::string& sink, const std::vector<std::int64_t>& ids) override {
    inner_->Acknowledge(sink, ids);
  }
  std::vector<LoggedReport> Reports(const std::string& site, TimeMs since,
                                    std::size_t limit) override {
    return inner_->Reports(site, since, limit);
  }
  std::vector<Event> Events(const std::string& site, std::size_t limit) override {
    return inner_->Events(site, limit);
  }
  std::size_t Prune(TimeMs before, const std::function<bool()>& between) override {
    return inner_->Prune(before, between);
  }
  bool Forget(const std::string& site) override { return inner_->Forget(site); }
  void AddToken(const ApiToken& token) override { inner_->AddToken(token); }
  std::optional<ApiToken> FindToken(const std::string& hash) override {
    return inner_->FindToken(hash);
  }
  std::vector<ApiToken> Tokens() override { return inner_->Tokens(); }
  bool RemoveToken(const std::string& name) override { return inner_->RemoveToken(name); }

 private:
  std::unique_ptr<Store> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int failures_ = 0;
  bool hold_ = false;
  bool holding_ = false;
};

// Collects the outcome of every ticket, by the number the test gave it, with the clock's
// count of sleeps when it came: the writer's next sleep is its first after the answer.
class Answers final : public Answerer {
 public:
  explicit Answers(ManualClock& clock) : clock_(clock) {}
  struct Answer {
    Outcome outcome;
    std::uint64_t sleeps;
  };
  void Complete(Connection* connection, Outcome outcome) override {
    const std::uint64_t sleeps = clock_.Sleeps();
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(reinterpret_cast<std::uintptr_t>(connection), Answer{outcome, sleeps});
    changed_.notify_all();
  }
  std::optional<Answer> Await(std::uintptr_t number) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, Generous(), [&] { return answers_.count(number) != 0; })) {
      return std::nullopt;
    }
    return answers_.at(number);
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uintptr_t, Answer> answers_;
};

std::string Describe(const Event& e) {
  std::string text = std::string(EventName(e.kind)) + " " + e.site + " @" +
                     std::to_string((e.time - kT0) / kS);
  if (e.kind == EventKind::kBoard) {
    text += " from " + std::to_string((e.previous_value - kT0) / kS);
  }
  if (e.kind == EventKind::kSummary || e.kind == EventKind::kForget) {
    text += " count " + std::to_string(e.value);
  }
  if (!e.actor.empty()) text += " by " + e.actor + " " + e.detail;
  if (!e.deliver) text += " (not delivered)";
  return text;
}

// One board's writer on a store (a SQLite file's path, or a PostgreSQL URI), its clock
// shared with the test.
class Board {
 public:
  Board(const std::string& path, ManualClock& clock, WriterOptions options = Quiet())
      : clock_(clock), store_(OpenStore(path)), registry_(Rules{}), answers_(clock),
        writer_(registry_, store_, clock, options, [this](const std::vector<Event>& events) {
          std::lock_guard lock(mutex_);
          for (const Event& e : events) events_.push_back(Describe(e));
        }) {
    writer_.Open();
    const std::uint64_t sleeps = clock_.Sleeps();
    thread_ = std::thread([this] { writer_.Run(); });
    EXPECT_TRUE(clock_.AwaitSleepAfter(sleeps).found);
  }
  ~Board() {
    writer_.Stop();
    thread_.join();
  }

  // A heartbeat far away, so that the writer wakes only for what a test looks at.
  static WriterOptions Quiet() { return WriterOptions{.heartbeat_ms = 100 * 24 * kHour}; }

  // Hands a report over, as the reception does, and returns its number at once.
  std::uintptr_t Submit(const std::string& site, std::uint32_t interval_min,
                        const std::string& address = "192.0.2.1") {
    const std::uintptr_t number = ++reports_;
    writer_.Submit(venkoip::board::Report{site, address, interval_min, 0},
                   Ticket(&answers_, reinterpret_cast<Connection*>(number)));
    return number;
  }
  Outcome Await(std::uintptr_t number) {
    std::optional<Answers::Answer> answer = answers_.Await(number);
    EXPECT_TRUE(answer) << "no answer for report " << number;
    return answer ? answer->outcome : Outcome::store_failed;
  }
  // Hands a report over and waits for its answer and for the writer to sleep again.
  Outcome Report(const std::string& site, std::uint32_t interval_min,
                 const std::string& address = "192.0.2.1") {
    std::optional<Answers::Answer> answer = answers_.Await(Submit(site, interval_min, address));
    EXPECT_TRUE(answer) << "no answer for the report of " << site;
    if (!answer) return Outcome::store_failed;
    Settle(answer->sleeps);
    return answer->outcome;
  }
  // Moves the clock and waits until the writer has done what that woke it for; gives the
  // deadline it then sleeps on.
  std::optional<TimeMs> SetClock(TimeMs now) {
    const std::uint64_t sleeps = clock_.Sleeps();
    clock_.Set(now);
    return Settle(sleeps);
  }
  std::optional<TimeMs> StepWall(std::int64_t delta) {
    const std::uint64_t sleeps = clock_.Sleeps();
    clock_.StepWall(delta);
    return Settle(sleeps);
  }
  // The events published since the last call.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Hands an operator's action over and waits for its result and for the writer to sleep.
  ActionResult Act(Action action) {
    const std::uint64_t sleeps = clock_.Sleeps();
    std::future<ActionResult> result = writer_.Act(std::move(action));
    if (result.wait_for(Generous()) != std::future_status::ready) {
      ADD_FAILURE() << "no result for the action";
      return ActionResult{ActionResult::Status::kStoreFailed};
    }
    Settle(sleeps);
    return result.get();
  }

  ScriptedStore& store() { return store_; }
  Registry& registry() { return registry_; }
  Writer& writer() { return writer_; }

 private:
  std::optional<TimeMs> Settle(std::uint64_t sleeps) {
    ManualClock::Sleep sleep = clock_.AwaitSleepAfter(sleeps);
    EXPECT_TRUE(sleep.found) << "the writer did not go back to sleep";
    return sleep.deadline;
  }

  ManualClock& clock_;
  ScriptedStore store_;
  Registry registry_;
  Answers answers_;
  std::atomic<std::uintptr_t> reports_{0};
  std::mutex mutex_;
  std::vector<std::string> events_;
  Writer writer_;
  std::thread thread_;
};

// The board stopped, and started again after `gap`; or, while it runs, the wall clock
// jumped ahead by `gap` (`step`). A 1-minute site ("silent") last reported before the board
// went away; a 60-minute one ("fresh") is not due until long after. No site event at the
// board's return, one "board" event for the gap, and the silent site late exactly at the
// return + interval + grace (60 s + 60 s), down one interval later.
TEST(Writer, GapsInListeningAreOneEventAndSitesAreJudgedFromTheReturn) {
  struct Row {
    const char* name;
    TimeMs gap;
    bool step;  // a wall-clock step while running instead of a restart
  };
  for (const Row& row : {Row{"restart after 0 s", 0, false}, Row{"restart after 10 s", 10 * kS, false},
                         Row{"restart after 3 h", 3 * kHour, false},
                         Row{"wall clock 2 h ahead", 2 * kHour, true}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ManualClock clock(kT0);
    const std::string path = dir.File("board.sqlite");
    const TimeMs away = kT0 + 100 * kS;  // before the silent site's late (120 s)
    const TimeMs back = away + row.gap;
    {
      Board board(path, clock);
      EXPECT_EQ(board.Report("silent", 1), Outcome::stored);
      clock.Set(kT0 + 40 * kS);
      EXPECT_EQ(board.Report("fresh", 60), Outcome::stored);
      clock.Set(away);  // before any deadline: the writer sleeps on
      if (row.step) {
        board.TakeEvents();
        EXPECT_EQ(board.StepWall(row.gap), back + 120 * kS) << "asleep until the re-armed late";
        EXPECT_EQ(board.TakeEvents(),
                  std::vector<std::string>{"board  @" + std::to_string((back - kT0) / kS) +
                                           " from 100"});
        board.SetClock(back + 120 * kS);
        EXPECT_EQ(board.TakeEvents(),
                  std::vector<std::string>{"late silent @" + std::to_string((back - kT0) / kS + 120)});
        continue;
      }
    }
    clock.Set(back);
    Board board(path, clock);
    const std::string b = std::to_string((back - kT0) / kS);
    EXPECT_EQ(board.TakeEvents(), std::vector<std::string>{"board  @" + b + " from 100"});
    EXPECT_TRUE(clock.AwaitSleeper(back + 120 * kS)) << "asleep until the re-armed late";
    board.SetClock(back + 120 * kS);
    board.SetClock(back + 180 * kS);
    const std::vector<std::string> expected = {
        "late silent @" + std::to_string((back - kT0) / kS + 120),
        "down silent @" + std::to_string((back - kT0) / kS + 180)};
    EXPECT_EQ(board.TakeEvents(), expected);
    EXPECT_EQ(StateName(board.registry().Find("fresh")->state), "up");
    if (back < kT0 + 40 * kS + 60 * kMin) {
      // Not yet due at the return: late at its own deadline, 60 min + 6 min of grace.
      board.SetClock(kT0 + 40 * kS + 66 * kMin);
      EXPECT_EQ(board.TakeEvents(),
                std::vector<std::string>{"late fresh @" + std::to_string(40 + 66 * 60)});
    }
  }
}

// Boards sharing one database, each on a clock of its own: a board that starts while
// another one is listening finds no gap (no "board" event, no site re-armed: the silent
// site is late at its own deadline, 120 s after its report); once the other board has
// stopped, the time since its last heartbeat is a gap as after a restart.
TEST(Writer, AStartWhileAnotherBoardListensIsNoGap) {
  if (test::PostgresTestUri().empty()) GTEST_SKIP() << "needs the PostgreSQL test cluster";
  struct Row {
    const char* name;
    bool other_listening;
    std::vector<std::string> events;
    TimeMs asleep_until;
  };
  for (const Row& row : {Row{"another board listening", true, {}, kT0 + 120 * kS},
                         Row{"the other board stopped", false, {"board  @100 from 0"},
                             kT0 + 100 * kS + 120 * kS}}) {
    SCOPED_TRACE(row.name);
    test::PostgresDatabase database;
    ManualClock first_clock(kT0);
    auto first = std::make_unique<Board>(database.Uri(), first_clock);
    EXPECT_EQ(first->Report("silent", 1), Outcome::stored);
    if (!row.other_listening) first.reset();
    ManualClock clock(kT0 + 100 * kS);
    Board second(database.Uri(), clock);
    EXPECT_EQ(second.TakeEvents(), row.events);
    EXPECT_TRUE(clock.AwaitSleeper(row.asleep_until));
  }
}

// Where boards share a database: a follow reads up to the oldest write still open on the
// whole cluster, which the other tests sharing the test cluster may hold back for a moment.
// With a follow at every pass (follow_ms 1), this moves the board's clock on from `from` a
// millisecond at a time, each step a follow, until `done` holds (bounded: half a second of
// its clock); whether it holds.
bool FollowUntil(Board& board, TimeMs from, const std::function<bool()>& done) {
  for (TimeMs at = from; !done() && at < from + 500; ++at) board.SetClock(at);
  return done();
}

// Two boards serving one database at once, each on a clock of its own. Each follows what
// the other commits: its sites, changes and forgets. When both judge one site at the same
// instant, the store takes one transition and refuses the other board's, which reads the
// site again and finds nothing left to do. A board that judges from a copy older than the
// store's (it has not followed yet) is refused likewise and judges again from the stored
// site: the other board's silence stays, the report counts, and "up" is recorded once.
TEST(Writer, BoardsServingOneDatabaseMakeEachTransitionOnce) {
  if (test::PostgresTestUri().empty()) GTEST_SKIP() << "needs the PostgreSQL test cluster";
  test::PostgresDatabase database;
  WriterOptions options = Board::Quiet();
  options.follow_ms = 1;  // see FollowUntil
  ManualClock a_clock(kT0);
  ManualClock b_clock(kT0);
  Board a(database.Uri(), a_clock, options);
  Board b(database.Uri(), b_clock, options);
  EXPECT_EQ(a.Report("s", 1), Outcome::stored);
  EXPECT_EQ(a.Report("gone", 1), Outcome::stored);
  EXPECT_TRUE(FollowUntil(b, kT0 + kS, [&] {
    return b.registry().Contains("s") && b.registry().Contains("gone");
  })) << "followed";
  EXPECT_EQ(a.Act(Action{Action::Kind::kForget, "ops", "gone"}).status,
            ActionResult::Status::kDone);
  EXPECT_TRUE(FollowUntil(b, kT0 + 2 * kS, [&] { return !b.registry().Contains("gone"); }))
      << "its forget followed";

  // The first board judges "s" late at its deadline, but its commit is held until the
  // second board, which takes over the deadline once it is left overdue, has committed its
  // own: both judged it.
  ASSERT_TRUE(a.writer().Judging());
  ASSERT_FALSE(b.writer().Judging());
  a.store().HoldNextCommit();
  a_clock.Set(kT0 + 121 * kS);
  ASSERT_TRUE(a.store().AwaitHeld());
  b.SetClock(kT0 + 121 * kS + kTakeoverMs);
  const std::uint64_t sleeps = a_clock.Sleeps();
  a.store().Release();
  EXPECT_TRUE(a_clock.AwaitSleepAfter(sleeps).found);
  EXPECT_EQ(b.TakeEvents(), (std::vector<std::string>{"late s @120"}));
  EXPECT_EQ(a.TakeEvents(), (std::vector<std::string>{"forget  @0 count 1 by ops gone"}));
  EXPECT_EQ(a.registry().Find("s")->state, State::kLate) << "read again after the refusal";
  EXPECT_EQ(a.writer().Conflicts(), 1u);
  EXPECT_EQ(b.writer().Conflicts(), 0u);
  EXPECT_EQ(database.Query("SELECT count(*) FROM events WHERE kind = 'late'"), "1");

  // Silenced on the first board; the second has not followed when the site reports to it.
  Action silence{Action::Kind::kSilence, "ops", "s"};
  silence.until = kT0 + 3600 * kS;
  silence.reason = "upgrade";
  EXPECT_EQ(a.Act(silence).status, ActionResult::Status::kDone);
  EXPECT_EQ(b.registry().Find("s")->silenced_until, 0) << "not followed yet";
  EXPECT_EQ(b.Report("s", 1), Outcome::stored);
  EXPECT_EQ(b.TakeEvents(), (std::vector<std::string>{"up s @126 (not delivered)"}));
  EXPECT_EQ(b.writer().Conflicts(), 1u) << "its stale copy refused once";
  EXPECT_EQ(b.registry().Find("s")->silence_reason, "upgrade");
  EXPECT_EQ(database.Query("SELECT reports || ' ' || state || ' ' || encode(silence_reason, "
                           "'escape') FROM sites"),
            "2 up upgrade");
  EXPECT_EQ(database.Query("SELECT string_agg(kind, ' ' ORDER BY id) FROM events WHERE "
                           "site_id = 's'"),
            "late silence up");
}

// Of boards serving one database, the first that asks judges the deadlines as they come
// due, and the others judge nothing then. One that judges but commits nothing (its clock
// held: stuck) leaves each deadline to the others kTakeoverMs after it; one that stops
// hands the judging to the next board that follows, which judges on time from then on.
TEST(Writer, OneBoardJudgesTheDeadlinesAndAnotherTakesOverWhatItLeaves) {
  if (test::PostgresTestUri().empty()) GTEST_SKIP() << "needs the PostgreSQL test cluster";
  test::PostgresDatabase database;
  WriterOptions options = Board::Quiet();
  options.follow_ms = 1;  // see FollowUntil
  ManualClock a_clock(kT0);
  ManualClock b_clock(kT0);
  auto a = std::make_unique<Board>(database.Uri(), a_clock, options);
  Board b(database.Uri(), b_clock, options);
  EXPECT_TRUE(a->writer().Judging());
  EXPECT_FALSE(b.writer().Judging());
  // Both sites report through the second board only. A minute's interval is late at +2 min
  // (its grace a minute) and down at +3 min, an hour's late at +66 min.
  EXPECT_EQ(b.Report("s", 1), Outcome::stored);
  EXPECT_EQ(b.Report("u", 60), Outcome::stored);
  ASSERT_TRUE(FollowUntil(*a, kT0 + kS, [&] {
    return a->registry().Contains("s") && a->registry().Contains("u");
  })) << "followed";

  // The judging board judges "s" at its deadline; the other one follows that and has
  // nothing left to judge when its margin has passed.
  a->SetClock(kT0 + 120 * kS);
  EXPECT_EQ(a->TakeEvents(), (std::vector<std::string>{"late s @120"}));
  EXPECT_TRUE(FollowUntil(b, kT0 + 120 * kS,
                          [&] { return b.registry().Find("s")->state == State::kLate; }))
      << "followed";
  b.SetClock(kT0 + 120 * kS + kTakeoverMs);
  EXPECT_EQ(b.TakeEvents(), std::vector<std::string>{});
  EXPECT_EQ(b.registry().Find("s")->state, State::kLate) << "followed";

  // The judging board commits nothing more (its clock stands still): the down of "s" waits
  // for the margin on the other board, and not a millisecond longer.
  b.SetClock(kT0 + 180 * kS + kTakeoverMs - 1);
  EXPECT_EQ(b.TakeEvents(), std::vector<std::string>{});
  b.SetClock(kT0 + 180 * kS + kTakeoverMs);
  EXPECT_EQ(b.TakeEvents(), (std::vector<std::string>{"down s @180"}));

  // The judging board stops: the other one judges from its next follow, "u" on time.
  a.reset();
  EXPECT_TRUE(FollowUntil(b, kT0 + 180 * kS + kTakeoverMs + kS, [&] { return b.writer().Judging(); }));
  b.SetClock(kT0 + 66 * kMin);
  EXPECT_EQ(b.TakeEvents(), (std::vector<std::string>{"late u @3960"}));
  EXPECT_EQ(b.writer().Conflicts(), 0u);
  EXPECT_EQ(database.Query("SELECT string_agg(kind || ' ' || convert_from(site_id, 'UTF8'), "
                           "', ' ORDER BY id) FROM events"),
            "late s, down s, late u");
}

// With a group window, reports wait for their group: it is committed once group_target
// reports are queued, or once the first of them has waited the window, and not before.
TEST(Writer, AGroupIsCommittedWhenFullOrWhenItsWindowEnds) {
  TempDir dir;
  ManualClock clock(kT0);
  WriterOptions options = Board::Quiet();
  options.group_window_ms = 20;
  options.group_target = 3;
  Board board(dir.File("board.sqlite"), clock, options);

  // One report: the writer sleeps until the window's end, with nothing committed.
  const std::uint64_t sleeps = clock.Sleeps();
  const std::uintptr_t alone = board.Submit("alone", 5);
  const ManualClock::Sleep sleep = clock.AwaitSleepAfter(sleeps);
  ASSERT_TRUE(sleep.found);
  EXPECT_EQ(sleep.deadline, kT0 + 20);
  EXPECT_EQ(board.writer().Stored(), 0u);
  board.SetClock(kT0 + 20);
  EXPECT_EQ(board.Await(alone), Outcome::stored);

  // Three reports, the clock standing still: the third fills the group.
  board.Submit("a", 5);
  board.Submit("b", 5);
  EXPECT_EQ(board.Await(board.Submit("c", 5)), Outcome::stored);
  EXPECT_EQ(board.writer().Stored(), 4u);
}

// A failed commit changes nothing: memory keeps the committed records, no event goes out,
// the reports are refused. The same reports once the store takes them: exactly one event
// each for the returning and the moved site, none for the new one.
TEST(Writer, AFailedCommitChangesNothingAndTheRetryGivesEachEventOnce) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  ASSERT_EQ(board.Report("back", 1), Outcome::stored);
  ASSERT_EQ(board.Report("moved", 1, "10.0.0.1"), Outcome::stored);
  board.SetClock(kT0 + 150 * kS);  // both late
  ASSERT_EQ(board.Report("moved", 1, "10.0.0.1"), Outcome::stored);
  board.TakeEvents();
  EXPECT_TRUE(board.writer().CanCommit());
  const Site back = *board.registry().Find("back");
  const Site moved = *board.registry().Find("moved");
  ASSERT_EQ(StateName(back.state), "late");

  clock.Set(kT0 + 160 * kS);
  board.store().FailNextCommits(3);
  EXPECT_EQ(board.Report("new", 1), Outcome::store_failed);
  EXPECT_EQ(board.Report("back", 1), Outcome::store_failed);
  EXPECT_EQ(board.Report("moved", 1, "10.0.0.2"), Outcome::store_failed);
  EXPECT_FALSE(board.writer().CanCommit());  // what the health check answers 503 for
  EXPECT_TRUE(board.TakeEvents().empty());
  EXPECT_FALSE(board.registry().Contains("new"));
  for (const Site* seeded : {&back, &moved}) {
    const Site now = *board.registry().Find(seeded->id);
    EXPECT_EQ(StateName(now.state), StateName(seeded->state)) << seeded->id;
    EXPECT_EQ(now.last_report, seeded->last_report) << seeded->id;
    EXPECT_EQ(now.reports, seeded->reports) << seeded->id;
    EXPECT_EQ(now.address, seeded->address) << seeded->id;
  }

  EXPECT_EQ(board.Report("new", 1), Outcome::stored);
  EXPECT_TRUE(board.writer().CanCommit());
  EXPECT_EQ(board.Report("back", 1), Outcome::stored);
  EXPECT_EQ(board.Report("moved", 1, "10.0.0.2"), Outcome::stored);
  // The span of failed commits is the board's gap (here no time passed on the clock).
  EXPECT_EQ(board.TakeEvents(),
            (std::vector<std::string>{"board  @160 from 160", "up back @160", "address moved @160"}));
  EXPECT_EQ(board.store().Events("", 10).back().detail, "store");
  std::map<std::string, Site> stored;
  for (Site& site : board.store().LoadSites()) stored[site.id] = site;
  for (const char* id : {"new", "back", "moved"}) {
    EXPECT_EQ(stored.at(id).reports, board.registry().Find(id)->reports) << id;
    EXPECT_EQ(StateName(stored.at(id).state), "up") << id;
  }
}

// A report that arrived before a deadline is applied before it, however late the writer
// gets to both: here the writer is held in a commit while the report arrives and the
// deadline passes.
TEST(Writer, AReportQueuedBeforeADeadlineIsAppliedBeforeIt) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  ASSERT_EQ(board.Report("s", 1), Outcome::stored);  // late at 120 s

  board.store().HoldNextCommit();
  const std::uintptr_t other = board.Submit("other", 60);
  ASSERT_TRUE(board.store().AwaitHeld());
  clock.Set(kT0 + 119 * kS);
  const std::uintptr_t on_time = board.Submit("s", 1);  // queued, the writer still held
  clock.Set(kT0 + 200 * kS);                             // past the old deadline
  board.store().Release();
  EXPECT_EQ(board.Await(other), Outcome::stored);
  EXPECT_EQ(board.Await(on_time), Outcome::stored);
  EXPECT_TRUE(clock.AwaitSleeper(kT0 + 239 * kS)) << "asleep until the late the report moved";

  EXPECT_TRUE(board.TakeEvents().empty()) << "no late: the report came first";
  const Site memory = *board.registry().Find("s");
  EXPECT_EQ(StateName(memory.state), "up");
  for (const Site& stored : board.store().LoadSites()) {
    if (stored.id != "s") continue;
    EXPECT_EQ(stored.last_report, memory.last_report);
    EXPECT_EQ(stored.reports, 2u);
    EXPECT_EQ(StateName(stored.state), "up");
  }
}

// Between two things to do the writer sleeps: once per deadline, and never longer than an
// hour, whatever interval a site announces.
TEST(Writer, WakesOncePerDeadlineAndAtLeastHourly) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  ASSERT_EQ(board.Report("s", 1), Outcome::stored);
  const std::uint64_t before = board.writer().WakeUps();
  EXPECT_EQ(board.SetClock(kT0 + 120 * kS), kT0 + 180 * kS) << "late, then asleep until down";
  EXPECT_EQ(board.SetClock(kT0 + 180 * kS), kT0 + 180 * kS + kHour) << "nothing left: an hour";
  EXPECT_EQ(board.writer().WakeUps() - before, 2u);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"late s @120", "down s @180"}));

  // The longest interval, judged at the cap (a week): asleep an hour at a time.
  ASSERT_EQ(board.Report("far", 2147483647), Outcome::stored);
  EXPECT_EQ(board.SetClock(kT0 + 181 * kS + 2 * kHour), kT0 + 181 * kS + 3 * kHour);
  EXPECT_TRUE(board.TakeEvents().empty());
}

// Many sites late in one pass: each one's late is recorded, the hooks get one summary.
TEST(Writer, ManySitesLateAtOnceGiveOneSummary) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  auto name = [](int i) { return std::string(i < 10 ? "s0" : "s") + std::to_string(i); };
  for (int i = 0; i < 12; ++i) ASSERT_EQ(board.Report(name(i), 1), Outcome::stored);
  ASSERT_EQ(board.Report("hourly", 60), Outcome::stored);
  board.SetClock(kT0 + 120 * kS);
  std::vector<std::string> events = board.TakeEvents();
  ASSERT_EQ(events.size(), 13u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(events[i], "late " + name(i) + " @120 (not delivered)");
  EXPECT_EQ(events[12], "summary  @120 count 12");
  EXPECT_EQ(board.store().Events("s03", 10).size(), 1u);
}

TEST(Writer, RefusesNewSitesBeyondTheLimitButKeepsTakingKnownOnes) {
  TempDir dir;
  ManualClock clock(kT0);
  WriterOptions options = Board::Quiet();
  options.max_sites = 2;
  Board board(dir.File("board.sqlite"), clock, options);
  EXPECT_EQ(board.Report("a", 1), Outcome::stored);
  EXPECT_EQ(board.Report("b", 1), Outcome::stored);
  EXPECT_EQ(board.Report("c", 1), Outcome::too_many_sites);
  EXPECT_EQ(board.Report("a", 1), Outcome::stored);
  EXPECT_EQ(board.registry().Size(), 2u);
}

// A silenced site is judged as always and its events are recorded, but none is delivered
// before the silence ends; the one after it is.
TEST(Writer, SilenceRecordsEventsWithoutDeliveringThem) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  EXPECT_EQ(board.Report("a", 1), Outcome::stored);
  Action silence{Action::Kind::kSilence, "ops", "a"};
  silence.until = kT0 + 150 * kS;
  silence.reason = "upgrade";
  EXPECT_EQ(board.Act(silence).status, ActionResult::Status::kDone);
  EXPECT_EQ(board.Act(Action{Action::Kind::kSilence, "ops", "nowhere"}).status,
            ActionResult::Status::kNoSuchSite);
  board.SetClock(kT0 + 120 * kS);
  board.SetClock(kT0 + 180 * kS);
  EXPECT_EQ(board.TakeEvents(),
            (std::vector<std::string>{"silence a @0 by ops upgrade", "late a @120 (not delivered)",
                                      "down a @180"}));
  EXPECT_EQ(board.store().Events("a", 10).size(), 3u);
  // The silence that passed is over, in memory and in the store.
  EXPECT_EQ(board.registry().Find("a")->silenced_until, 0);
  EXPECT_EQ(board.registry().Find("a")->silence_reason, "");
  EXPECT_EQ(board.store().LoadSites().at(0).silenced_until, 0);
  EXPECT_EQ(board.Act(Action{Action::Kind::kUnsilence, "ops", "a"}).status,
            ActionResult::Status::kDone);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"unsilence a @180 by ops "}))
      << "unsilencing a site that is not silenced announces no state";
}

// The hooks learn the state of a site that is not up when its silence ends, by its time
// or by an operator, and only a state they did not hear of.
TEST(Writer, ASilenceThatEndsAnnouncesAStateTheHooksDidNotHear) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  EXPECT_EQ(board.Report("a", 1), Outcome::stored);
  EXPECT_EQ(board.Report("b", 1), Outcome::stored);
  EXPECT_EQ(board.Report("c", 1), Outcome::stored);
  for (const char* site : {"a", "b", "c"}) {
    Action silence{Action::Kind::kSilence, "ops", site};
    silence.until = kT0 + (std::string(site) == "a" ? 150 : 1000) * kS;
    silence.reason = "upgrade";
    EXPECT_EQ(board.Act(silence).status, ActionResult::Status::kDone);
  }
  board.TakeEvents();
  auto sorted = [](std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
  };
  // a turns late unheard, and its silence ends at 150 while it is late: the hooks hear
  // "late" then. c comes back during its silence, unheard too.
  board.SetClock(kT0 + 120 * kS);
  board.SetClock(kT0 + 150 * kS);
  EXPECT_EQ(board.Report("c", 1), Outcome::stored);
  board.SetClock(kT0 + 180 * kS);
  EXPECT_EQ(sorted(board.TakeEvents()),
            sorted({"late a @120 (not delivered)", "late b @120 (not delivered)",
                    "late c @120 (not delivered)", "late a @150", "up c @150 (not delivered)",
                    "down a @180", "down b @180 (not delivered)"}));
  // The operator ends b's silence while it is down, and c's while it is up.
  EXPECT_EQ(board.Act(Action{Action::Kind::kUnsilence, "ops", "b"}).status, ActionResult::Status::kDone);
  EXPECT_EQ(board.Act(Action{Action::Kind::kUnsilence, "ops", "c"}).status, ActionResult::Status::kDone);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"down b @180", "unsilence b @180 by ops ",
                                                           "unsilence c @180 by ops "}));
  // A silence that ends on a site that is up, or while the board was away, is just over.
  board.SetClock(kT0 + 2000 * kS);
  for (const std::string& event : board.TakeEvents()) {
    EXPECT_EQ(event.find(" a @"), std::string::npos) << event;
  }
  EXPECT_EQ(board.store().LoadSites().size(), 3u);
  for (const Site& site : board.store().LoadSites()) EXPECT_EQ(site.silenced_until, 0) << site.id;
}

// A forgotten site leaves memory and the store with its reports and events; its forget is on
// the board's own stream; its next report makes it anew.
TEST(Writer, ForgetRemovesTheSiteUntilItReportsAgain) {
  TempDir dir;
  ManualClock clock(kT0);
  Board board(dir.File("board.sqlite"), clock);
  EXPECT_EQ(board.Report("a", 1), Outcome::stored);
  EXPECT_EQ(board.Report("a", 1, "192.0.2.2"), Outcome::stored);
  EXPECT_EQ(board.Report("b", 1), Outcome::stored);
  board.TakeEvents();
  const ActionResult result = board.Act(Action{Action::Kind::kForget, "ops", "a"});
  EXPECT_EQ(result.status, ActionResult::Status::kDone);
  EXPECT_NE(result.event.id, 0);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"forget  @0 count 1 by ops a"}));
  EXPECT_FALSE(board.registry().Contains("a"));
  EXPECT_EQ(board.store().LoadSites().size(), 1u);
  EXPECT_TRUE(board.store().Events("a", 10).empty());
  EXPECT_TRUE(board.store().Reports("a", 0, 10).empty());
  EXPECT_EQ(board.store().Events("", 10).back().detail, "a");
  EXPECT_EQ(board.Act(Action{Action::Kind::kForget, "ops", "a"}).status,
            ActionResult::Status::kNoSuchSite);
  // No deadline of the forgotten site remains: b's late is the only event.
  board.SetClock(kT0 + 120 * kS);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"late b @120"}));
  EXPECT_EQ(board.Report("a", 1), Outcome::stored);
  EXPECT_EQ(board.registry().Find("a")->reports, 1u);
}

// A report and the forget of its site in one pass: the report is answered, and the forget
// takes the site whole, the pass's change of it included, from memory, the store and the
// deadlines; the pass's other changes stay.
TEST(Writer, AForgetInThePassOfItsSitesReportTakesTheSite) {
  TempDir dir;
  ManualClock clock(kT0);
  WriterOptions options = Board::Quiet();
  options.group_window_ms = 20;
  Board board(dir.File("board.sqlite"), clock, options);
  const std::uintptr_t a = board.Submit("a", 1);
  const std::uintptr_t b = board.Submit("b", 1);
  board.SetClock(kT0 + 20);
  ASSERT_EQ(board.Await(a), Outcome::stored);
  ASSERT_EQ(board.Await(b), Outcome::stored);
  board.TakeEvents();

  // The reports wait for their window; the forget comes behind them and the pass takes all.
  const std::uint64_t sleeps = clock.Sleeps();
  const std::uintptr_t again = board.Submit("a", 1);
  ASSERT_TRUE(clock.AwaitSleepAfter(sleeps).found);
  const std::uintptr_t other = board.Submit("b", 1);
  EXPECT_EQ(board.Act(Action{Action::Kind::kForget, "ops", "a"}).status,
            ActionResult::Status::kDone);
  EXPECT_EQ(board.Await(again), Outcome::stored);
  EXPECT_EQ(board.Await(other), Outcome::stored);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"forget  @0 count 1 by ops a"}));
  EXPECT_FALSE(board.registry().Contains("a"));
  EXPECT_EQ(board.registry().Find("b")->reports, 2u);
  const std::vector<Site> stored = board.store().LoadSites();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "b");
  EXPECT_EQ(stored[0].reports, 2u);
  EXPECT_TRUE(board.store().Reports("a", 0, 10).empty());

  // No deadline of the forgotten site remains: b's late is the only event.
  board.SetClock(kT0 + 150 * kS);
  EXPECT_EQ(board.TakeEvents(), (std::vector<std::string>{"late b @120"}));
}

// A selection by identifier pattern, by days without a report, or both.
TEST(Writer, ForgetSelectsByPatternAndBySilence) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> silent_days;
    std::optional<std::string> pattern;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"pattern", std::nullopt, "junk-*", {"keep", "stale"}},
      {"silent 1 day", 1, std::nullopt, {"junk-1", "junk-2", "keep"}},
      {"silent 3 days: none", 3, std::nullopt, {"junk-1", "junk-2", "keep", "stale"}},
      {"both", 1, "*e*", {"junk-1", "junk-2", "keep"}},
      {"both, nothing matches", 1, "junk-*", {"junk-1", "junk-2", "keep", "stale"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ManualClock clock(kT0);
    Board board(dir.File("board.sqlite"), clock);
    EXPECT_EQ(board.Report("stale", 60), Outcome::stored);
    clock.Set(kT0 + 48 * kHour);
    for (const char* site : {"junk-1", "junk-2", "keep"}) EXPECT_EQ(board.Report(site, 60), Outcome::stored);
    Action action{Action::Kind::kForgetSelection, "ops"};
    action.silent_days = row.silent_days;
    action.pattern = row.pattern;
    const ActionResult result = board.Act(action);
    EXPECT_EQ(result.status, ActionResult::Status::kDone);
    EXPECT_EQ(result.count, 4 - row.left.size());
    std::vector<std::string> left;
    for (const Site& site : board.store().LoadSites()) left.push_back(site.id);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.left);
    EXPECT_EQ(board.registry().Size(), row.left.size());
  }
}

}  // namespace
}  // namespace venkoip::board
