// The bounded delivery queue: posting never waits for the hook, a full queue drops and
// counts, and Stop ends a hook's back-off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "events/delivery.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::Generous;

Event Late(const std::string& site) {
  return Event{EventKind::kLate, site, "192.0.2.1", "", State::kLate, 0};
}

// A hook that holds each event until the test opens the gate.
class GatedSink final : public Sink {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    std::vector<std::string> delivered;
  };
  explicit GatedSink(Shared& shared) : shared_(shared) {}
  std::string_view Name() const override { return "gate"; }
  bool Deliver(const Event& event, StopFlag&) override {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    ++shared_.entered;
    shared_.cv.notify_all();
    shared_.cv.wait_for(lock, Generous(), [&] { return shared_.open; });
    shared_.delivered.push_back(event.site);
    return event.site != "refused";
  }

 private:
  Shared& shared_;
};

TEST(Delivery, AFullQueueDropsAndCountsWhileTheHookIsStuck) {
  GatedSink::Shared shared;
  Delivery delivery(std::make_unique<GatedSink>(shared), 3);
  ASSERT_TRUE(delivery.Post(Late("first")));
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    ASSERT_TRUE(shared.cv.wait_for(lock, Generous(), [&] { return shared.entered == 1; }));
  }
  // The hook is stuck on "first": three more fit in the queue, the next two do not, and
  // none of the posts waits for the hook.
  const std::vector<std::string> posted = {"q1", "refused", "q3", "over1", "over2"};
  std::vector<bool> taken;
  for (const std::string& site : posted) taken.push_back(delivery.Post(Late(site)));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(delivery.Counters().dropped, 2u);

  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.open = true;
    shared.cv.notify_all();
  }
  ASSERT_TRUE(delivery.WaitIdle(Generous()));
  const DeliveryCounters counters = delivery.Counters();
  EXPECT_EQ(counters.sink, "gate");
  EXPECT_EQ(counters.delivered, 3u);
  EXPECT_EQ(counters.failed, 1u) << "the hook refused one";
  EXPECT_EQ(counters.dropped, 2u);
  std::lock_guard<std::mutex> guard(shared.mutex);
  EXPECT_EQ(shared.delivered, (std::vector<std::string>{"first", "q1", "refused", "q3"}))
      << "in the order posted";
}

// A hook that waits in its back-off until stopped.
class BackingOffSink final : public Sink {
 public:
  std::string_view Name() const override { return "backoff"; }
  bool Deliver(const Event&, StopFlag& stop) override {
    return stop.SleepFor(std::chrono::hours(1));
  }
};

TEST(Delivery, StopCutsTheBackOffShortAndDropsWhatIsStillQueued) {
  Delivery delivery(std::make_unique<BackingOffSink>(), 10);
  ASSERT_TRUE(delivery.Post(Late("a")));
  ASSERT_TRUE(delivery.Post(Late("b")));
  const auto start = std::chrono::steady_clock::now();
  delivery.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Generous());
  const DeliveryCounters counters = delivery.Counters();
  // "a" may still have been queued or already in its back-off when Stop came.
  EXPECT_EQ(counters.delivered, 0u);
  EXPECT_EQ(counters.failed + counters.dropped, 2u);
  EXPECT_GE(counters.dropped, 1u);
  EXPECT_FALSE(delivery.Post(Late("c"))) << "nothing is taken after Stop";
}

}  // namespace
}  // namespace venkoip::board
