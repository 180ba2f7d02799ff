// Delivery from the outbox of a real SQLite store: events leave in the outbox's order with
// their ids, a refusing hook defers them without losing one, a window smaller than the
// backlog reads the rest back from the store, and a delivery started again on the same store
// delivers whatever the hook was not known to have taken, under the same ids.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/delivery.h"
#include "store/sqlite/sqlite_store.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using std::chrono::milliseconds;
using test::Generous;

constexpr TimeMs kT0 = 1'765'432'100'000;

Event Of(EventKind kind, const std::string& site, State state = State::kUp) {
  return Event{kind, site, "192.0.2.1", "", state, kT0};
}

std::vector<std::int64_t> Ids(const std::vector<Event>& events) {
  std::vector<std::int64_t> ids;
  for (const Event& event : events) ids.push_back(event.id);
  return ids;
}

// A hook double: records every attempt and the events it accepted; refuses while told to,
// and holds each event while the gate is closed (until the test opens it).
class ScriptedSink final : public Sink {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool accept = true;
    bool gate_open = true;
    std::vector<Event> accepted;
    std::vector<std::chrono::steady_clock::time_point> attempts;

    // Waits until `ready` holds (under the lock); false after Generous().
    template <typename Predicate>
    bool Await(Predicate ready) {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, Generous(), ready);
    }
    template <typename Change>
    void Set(Change change) {
      std::lock_guard<std::mutex> guard(mutex);
      change();
      cv.notify_all();
    }
  };

  explicit ScriptedSink(Shared& shared) : shared_(shared) {}
  std::string_view Name() const override { return "scripted"; }
  bool Deliver(const Event& event, StopFlag&) override {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    shared_.attempts.push_back(std::chrono::steady_clock::now());
    shared_.cv.notify_all();
    shared_.cv.wait_for(lock, Generous(), [&] { return shared_.gate_open; });
    if (shared_.accept) shared_.accepted.push_back(event);
    shared_.cv.notify_all();
    return shared_.accept;
  }

 private:
  Shared& shared_;
};

// The real store, with acknowledgements that can be made to fail (a store that refuses
// writes, or a board that dies before the hook's answer is stored).
class AckFailingStore final : public Store {
 public:
  explicit AckFailingStore(Store& store) : store_(store) {}
  std::vector<Site> LoadSites() override { return store_.LoadSites(); }
  SinkRegistration SetSinks(const std::vector<std::string>& sinks) override {
    return store_.SetSinks(sinks);
  }
  void Commit(Batch& batch) override { store_.Commit(batch); }
  std::size_t SetDnsSink(const std::optional<std::string>& sink) override {
    return store_.SetDnsSink(sink);
  }
  std::vector<DnsQueued> DnsPending(const std::string& sink, std::size_t limit) override {
    return store_.DnsPending(sink, limit);
  }
  std::size_t DnsPendingCount(const std::string& sink) override {
    return store_.DnsPendingCount(sink);
  }
  std::vector<DnsClaim> DnsClaims(const std::string& sink,
                                  const std::vector<std::string>& labels) override {
    return store_.DnsClaims(sink, labels);
  }
  void DnsRecord(const std::string& sink, const DnsWrite& write) override {
    store_.DnsRecord(sink, write);
  }
  std::optional<TimeMs> LastHeartbeat() override { return store_.LastHeartbeat(); }
  std::vector<Event> Pending(const std::string& sink, std::size_t limit) override {
    return store_.Pending(sink, limit);
  }
  std::size_t PendingCount(const std::string& sink) override { return store_.PendingCount(sink); }
  void Acknowledge(const std::string&, const std::vector<std::int64_t>&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    attempts_.push_back(std::chrono::steady_clock::now());
    tried_.notify_all();
    throw StoreError("disk I/O error");
  }
  std::vector<LoggedReport> Reports(const std::string& site, TimeMs since,
                                    std::size_t limit) override {
    return store_.Reports(site, since, limit);
  }
  std::vector<Event> Events(const std::string& site, std::size_t limit) override {
    return store_.Events(site, limit);
  }
  std::size_t Prune(TimeMs before, const std::function<bool()>& between) override {
    return store_.Prune(before, between);
  }
  bool Forget(const std::string& site) override { return store_.Forget(site); }
  void AddToken(const ApiToken& token) override { store_.AddToken(token); }
  std::optional<ApiToken> FindToken(const std::string& hash) override {
    return store_.FindToken(hash);
  }
  std::vector<ApiToken> Tokens() override { return store_.Tokens(); }
  bool RemoveToken(const std::string& name) override { return store_.RemoveToken(name); }

  std::vector<std::chrono::steady_clock::time_point> Attempts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return attempts_;
  }
  // Waits for the first acknowledgement; false after Generous().
  bool AwaitAttempt() {
    std::unique_lock<std::mutex> lock(mutex_);
    return tried_.wait_for(lock, Generous(), [&] { return !attempts_.empty(); });
  }

 private:
  Store& store_;
  std::mutex mutex_;
  std::condition_variable tried_;
  std::vector<std::chrono::steady_clock::time_point> attempts_;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenSqliteStore(dir_.File("board.sqlite"));
    store_->SetSinks({kKey});
  }
  // Commits the events (which gives them their ids) and returns them as committed.
  std::vector<Event> Commit(std::vector<Event> events) {
    Batch batch;
    batch.events = std::move(events);
    store_->Commit(batch);
    return batch.events;
  }
  std::unique_ptr<Delivery> Start(Store& store, ScriptedSink::Shared& shared,
                                  DeliveryOptions options = {}) {
    auto delivery = std::make_unique<Delivery>(std::make_unique<ScriptedSink>(shared), kKey,
                                               store, options);
    delivery->Start();
    return delivery;
  }

  const std::string kKey = CommandKey("/usr/local/bin/hook");
  test::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(DeliveryTest, CommittedEventsGoOutWithTheirIdsStateEventsFirst) {
  ScriptedSink::Shared shared;
  std::unique_ptr<Delivery> delivery = Start(*store_, shared);
  ASSERT_TRUE(delivery->WaitIdle(Generous())) << "the empty outbox read";

  const std::vector<Event> events =
      Commit({Of(EventKind::kAddress, "a"), Of(EventKind::kLate, "b", State::kLate),
              Of(EventKind::kInterval, "a"), Of(EventKind::kUp, "c"), Of(EventKind::kBoard, "")});
  for (const Event& event : events) ASSERT_GT(event.id, 0);
  delivery->Post(events);
  ASSERT_TRUE(delivery->WaitIdle(Generous()));

  std::lock_guard<std::mutex> guard(shared.mutex);
  // late, up and the board's own before address and interval, each kind in commit order.
  EXPECT_EQ(Ids(shared.accepted),
            (std::vector<std::int64_t>{events[1].id, events[3].id, events[4].id, events[0].id,
                                       events[2].id}));
  EXPECT_EQ(shared.accepted[3].kind, EventKind::kAddress);
  EXPECT_EQ(shared.accepted[3].site, "a");
  const DeliveryCounters counters = delivery->Counters();
  EXPECT_EQ(counters.sink, "scripted");
  EXPECT_EQ(counters.delivered, 5u);
  EXPECT_EQ(counters.failed, 0u);
  EXPECT_EQ(counters.pending, 0u);
  EXPECT_EQ(store_->PendingCount(kKey), 0u) << "taken events leave the outbox";
}

TEST_F(DeliveryTest, ARefusedEventIsTriedAgainAfterADoublingBackOffAndNeverDropped) {
  ScriptedSink::Shared shared;
  shared.accept = false;
  DeliveryOptions options;
  options.first_retry = milliseconds(100);
  options.max_retry = milliseconds(150);
  std::unique_ptr<Delivery> delivery = Start(*store_, shared, options);
  const std::vector<Event> events = Commit({Of(EventKind::kDown, "s", State::kDown)});
  delivery->Post(events);

  ASSERT_TRUE(shared.Await([&] { return shared.attempts.size() >= 4; }));
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    EXPECT_GE(shared.attempts[1] - shared.attempts[0], milliseconds(100));
    EXPECT_GE(shared.attempts[2] - shared.attempts[1], milliseconds(150)) << "doubled, capped";
    EXPECT_GE(shared.attempts[3] - shared.attempts[2], milliseconds(150));
    EXPECT_LT(shared.attempts[3] - shared.attempts[2], milliseconds(400)) << "not doubled again";
  }
  DeliveryCounters counters = delivery->Counters();
  EXPECT_GE(counters.failed, 3u);
  EXPECT_EQ(counters.delivered, 0u);
  EXPECT_EQ(counters.pending, 1u);
  EXPECT_EQ(store_->PendingCount(kKey), 1u) << "still in the outbox";

  shared.Set([&] { shared.accept = true; });
  ASSERT_TRUE(delivery->WaitIdle(Generous()));
  counters = delivery->Counters();
  EXPECT_EQ(counters.delivered, 1u);
  EXPECT_EQ(counters.pending, 0u);
  EXPECT_EQ(store_->PendingCount(kKey), 0u);
  std::lock_guard<std::mutex> guard(shared.mutex);
  EXPECT_EQ(Ids(shared.accepted), Ids(events));
}

TEST_F(DeliveryTest, ABacklogBeyondTheWindowWaitsInTheStoreAndGoesOutInOrder) {
  ScriptedSink::Shared shared;
  shared.gate_open = false;
  DeliveryOptions options;
  options.window = 3;
  std::unique_ptr<Delivery> delivery = Start(*store_, shared, options);
  const std::vector<Event> first = Commit({Of(EventKind::kAddress, "a1")});
  delivery->Post(first);
  ASSERT_TRUE(shared.Await([&] { return shared.attempts.size() == 1; })) << "the hook holds a1";

  // While the hook holds a1: eight more address events and a late among them, far more
  // than the window holds.
  std::vector<Event> more;
  for (int i = 2; i <= 8; ++i) more.push_back(Of(EventKind::kAddress, "a" + std::to_string(i)));
  more.push_back(Of(EventKind::kLate, "late", State::kLate));
  more.push_back(Of(EventKind::kAddress, "a9"));
  more = Commit(std::move(more));
  delivery->Post(more);
  EXPECT_EQ(delivery->Counters().pending, 10u);
  EXPECT_EQ(store_->PendingCount(kKey), 10u);

  shared.Set([&] { shared.gate_open = true; });
  EXPECT_TRUE(delivery->WaitIdle(Generous()));
  std::vector<std::int64_t> expected = {first[0].id, more[7].id};  // then the late
  for (int i = 0; i < 7; ++i) expected.push_back(more[i].id);
  expected.push_back(more[8].id);
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    EXPECT_EQ(Ids(shared.accepted), expected) << "each once, the late first, then in order";
  }
  const DeliveryCounters counters = delivery->Counters();
  EXPECT_EQ(counters.delivered, 10u);
  EXPECT_EQ(counters.pending, 0u);
  EXPECT_EQ(store_->PendingCount(kKey), 0u);
}

TEST_F(DeliveryTest, WhatWasNotAcknowledgedIsDeliveredAgainAfterARestartWithTheSameIds) {
  const std::vector<Event> events = Commit({Of(EventKind::kAddress, "s"),
                                            Of(EventKind::kLate, "s", State::kLate),
                                            Of(EventKind::kDown, "t", State::kDown)});
  const std::vector<std::int64_t> in_order = {events[1].id, events[2].id, events[0].id};
  {
    // The hook takes every event, but the store never records that it did.
    AckFailingStore failing(*store_);
    ScriptedSink::Shared shared;
    shared.gate_open = false;
    std::unique_ptr<Delivery> delivery = Start(failing, shared);
    EXPECT_EQ(delivery->Counters().pending, 3u) << "counted from the outbox at start";
    shared.Set([&] { shared.gate_open = true; });
    ASSERT_TRUE(shared.Await([&] { return shared.accepted.size() == 3; }));
    {
      std::lock_guard<std::mutex> guard(shared.mutex);
      EXPECT_EQ(Ids(shared.accepted), in_order);
    }
    // The failing store is tried again after a pause, not in a loop: over half a second, at
    // most the attempt made right after the last event and one more.
    ASSERT_TRUE(failing.AwaitAttempt());
    const auto first = failing.Attempts().front();
    std::this_thread::sleep_for(milliseconds(500));
    std::size_t within = 0;
    for (const auto& at : failing.Attempts()) within += at - first < milliseconds(500);
    EXPECT_LE(within, 3u) << "acknowledgements retried without a pause";
    EXPECT_EQ(delivery->Counters().delivered, 3u);
    delivery->Stop();
  }
  EXPECT_EQ(store_->PendingCount(kKey), 3u);

  ScriptedSink::Shared shared;
  std::unique_ptr<Delivery> delivery = Start(*store_, shared);
  ASSERT_TRUE(delivery->WaitIdle(Generous()));
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    EXPECT_EQ(Ids(shared.accepted), in_order) << "at least once, under the same ids";
    ASSERT_EQ(shared.accepted.size(), 3u);
    EXPECT_EQ(shared.accepted[0].kind, EventKind::kLate);
    EXPECT_EQ(shared.accepted[0].site, "s");
    EXPECT_EQ(shared.accepted[0].time, kT0);
  }
  EXPECT_EQ(store_->PendingCount(kKey), 0u);

  // A third start finds nothing left.
  delivery->Stop();
  ScriptedSink::Shared again;
  delivery = Start(*store_, again);
  ASSERT_TRUE(delivery->WaitIdle(Generous()));
  EXPECT_EQ(delivery->Counters().pending, 0u);
  std::lock_guard<std::mutex> guard(again.mutex);
  EXPECT_TRUE(again.accepted.empty());
}

// Rows another board holds are not this board's until their lease ends; the delivery reads
// the outbox again every `renew`, also when idle, and so takes them over then, with their
// ids. (One board per SQLite file: the other board's lease is written into the file here.)
TEST_F(DeliveryTest, RowsOfAnotherBoardAreTakenOverOnceTheirLeaseEnds) {
  const std::vector<Event> events = Commit({Of(EventKind::kDown, "s", State::kDown)});
  constexpr std::int64_t kLeaseMs = 800;
  const auto leased = std::chrono::steady_clock::now();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("board.sqlite").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    const std::string sql =
        "UPDATE outbox SET leased_by = 'another board', lease_until = "
        "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) + " +
        std::to_string(kLeaseMs);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  ScriptedSink::Shared shared;
  DeliveryOptions options;
  options.renew = milliseconds(100);
  std::unique_ptr<Delivery> delivery = Start(*store_, shared, options);
  ASSERT_TRUE(shared.Await([&] { return shared.accepted.size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - leased, milliseconds(kLeaseMs - 50))
      << "not before the other board's lease ended";
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    EXPECT_EQ(Ids(shared.accepted), Ids(events));
  }
  ASSERT_TRUE(delivery->WaitIdle(Generous()));
  EXPECT_EQ(store_->PendingCount(kKey), 0u);
}

// Another board's events are committed for this hook without being posted here: an idle
// delivery finds them within a poll (the leases' renewal is an hour away).
TEST_F(DeliveryTest, AnIdleDeliveryFindsEventsCommittedElsewhereByPolling) {
  ScriptedSink::Shared shared;
  DeliveryOptions options;
  options.renew = std::chrono::hours(1);
  options.poll = milliseconds(50);
  std::unique_ptr<Delivery> delivery = Start(*store_, shared, options);
  ASSERT_TRUE(delivery->WaitIdle(Generous()));
  const std::vector<Event> events =
      Commit({Of(EventKind::kInterval, "s"), Of(EventKind::kLate, "t", State::kLate)});
  ASSERT_TRUE(shared.Await([&] { return shared.accepted.size() == 2; }));
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    EXPECT_EQ(Ids(shared.accepted), (std::vector<std::int64_t>{events[1].id, events[0].id}));
  }
  ASSERT_TRUE(delivery->WaitIdle(Generous()));
  EXPECT_EQ(store_->PendingCount(kKey), 0u);
}

}  // namespace
}  // namespace venkoip::board
