// The deadline thread on a manual clock: it sleeps until the earliest deadline of all sites
// and wakes once per deadline, never for a report that moves a deadline later.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "schedule/deadline_queue.h"
#include "schedule/scheduler.h"
#include "sites/registry.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::Generous;
using test::ManualClock;

// All times here are whole seconds from this instant, so "late a@60" is an event 60 s after it.
constexpr TimeMs kT0 = 1'765'000'000'000;
constexpr TimeMs S(int seconds) { return kT0 + seconds * 1000LL; }

TEST(DeadlineQueue, OneDeadlinePerSiteEarliestFirst) {
  DeadlineQueue queue;
  EXPECT_FALSE(queue.Earliest());
  queue.Set("a", 30);
  queue.Set("b", 10);
  queue.Set("c", 20);
  queue.Set("b", 40);  // replaces b's deadline
  // A site has one entry, so the second Set for b moves it from 10 to 40 instead of adding a
  // fourth. That leaves c's 20 as the earliest.
  EXPECT_EQ(queue.Earliest(), 20);
  EXPECT_EQ(queue.Size(), 3u);
  // A deadline is due at or before the given time: 19 is too early for c's 20, while 30 takes c
  // and also a, due at exactly 30. They come out in deadline order and b's 40 stays.
  EXPECT_EQ(queue.PopDue(19), std::vector<std::string>{});
  EXPECT_EQ(queue.PopDue(30), (std::vector<std::string>{"c", "a"}));
  queue.Set("b", std::nullopt);
  EXPECT_FALSE(queue.Earliest());
  EXPECT_EQ(queue.Size(), 0u);
  queue.Set("gone", std::nullopt);  // removing what is not there is harmless
  EXPECT_EQ(queue.Size(), 0u);
}

// Runs RunDeadlines on a thread of its own and records the events it hands over.
class DeadlineThread {
 public:
  DeadlineThread(Scheduler& scheduler, Registry& registry, ManualClock& clock)
      : scheduler_(scheduler) {
    // The thread starts in the constructor's body, not in the initializer list, because its
    // callback uses mutex_ and events_, which are declared after done_ and would not exist yet.
    done_ = std::async(std::launch::async, [&] {
      RunDeadlines(scheduler, registry, clock, [this](std::vector<Change>&& changes) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Change& c : changes) {
          for (const Event& e : c.events) {
            events_.push_back(std::string(EventName(e.kind)) + " " + e.site + "@" +
                              std::to_string((e.time - kT0) / 1000));
          }
        }
      });
    });
  }
  // The callback writes to this object's members, so the thread is asked to end and waited for
  // before they are destroyed.
  ~DeadlineThread() { Stop(); }

  // True when the thread ended within the time limit.
  bool Stop() {
    scheduler_.Stop();
    // Waiting does not use up the future, so a test may call Stop itself and the destructor can
    // call it again.
    return done_.wait_for(Generous()) == std::future_status::ready;
  }
  // Gives a copy taken under the lock, since the deadline thread may be appending at the same
  // time.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  Scheduler& scheduler_;
  std::future<void> done_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(Scheduler, WakesOncePerDeadlineAndNeverForAReportThatMovesOneLater) {
  ManualClock clock(S(0));
  Scheduler scheduler(clock);
  Registry registry(Rules{0}, 10, &scheduler);  // --grace 0: late at E, down at E + I
  ASSERT_TRUE(registry.Apply(Report{"a", "192.0.2.1", 1, S(0)}));  // late 60, down 120
  ASSERT_TRUE(registry.Apply(Report{"b", "192.0.2.2", 2, S(0)}));  // late 120
  DeadlineThread thread(scheduler, registry, clock);

  // The clock may move only once the thread is asleep on the expected deadline, otherwise the
  // wake-up counts would depend on thread timing. The same wait after each step also shows that
  // the due events were handed over, as the thread sleeps again only after that.
  ASSERT_TRUE(clock.AwaitSleeper(S(60)));
  clock.Set(S(30));
  ASSERT_TRUE(registry.Apply(Report{"b", "192.0.2.2", 2, S(30)}));  // b: late 150
  EXPECT_EQ(scheduler.EarlyWakes(), 0u) << "a report that moves a deadline later wakes nobody";
  clock.Set(S(59));  // before the deadline: the sleeper stays asleep

  clock.Set(S(60));
  ASSERT_TRUE(clock.AwaitSleeper(S(120)));
  EXPECT_EQ(scheduler.WakeUps(), 1u) << "one wake-up for a's first deadline, none for b's report";
  EXPECT_EQ(thread.Events(), std::vector<std::string>{"late a@60"});

  // At 120 only a is due, and it goes down. b would have been late now without its report at 30,
  // which moved that to 30 + 120 = 150.
  clock.Set(S(120));
  ASSERT_TRUE(clock.AwaitSleeper(S(150)));
  EXPECT_EQ(scheduler.WakeUps(), 2u);

  clock.Set(S(150));
  ASSERT_TRUE(clock.AwaitSleeper(S(270)));
  EXPECT_EQ(scheduler.WakeUps(), 3u);

  // b goes down one interval after it was late, 150 + 120 = 270. A site that is down has no
  // further deadline, so nothing is left to time the sleep.
  clock.Set(S(270));
  ASSERT_TRUE(clock.AwaitSleeper(std::nullopt)) << "every site down: an untimed sleep";
  EXPECT_EQ(scheduler.WakeUps(), 4u);
  EXPECT_EQ(scheduler.EarlyWakes(), 0u);
  EXPECT_EQ(thread.Events(),
            (std::vector<std::string>{"late a@60", "down a@120", "late b@150", "down b@270"}));

  EXPECT_TRUE(thread.Stop()) << "Stop ends the untimed sleep";
}

TEST(Scheduler, AnEarlierDeadlineWakesTheSleeperToSleepOnIt) {
  ManualClock clock(S(0));
  Scheduler scheduler(clock);
  Registry registry(Rules{0}, 10, &scheduler);
  ASSERT_TRUE(registry.Apply(Report{"slow", "192.0.2.1", 10, S(0)}));  // late 600
  DeadlineThread thread(scheduler, registry, clock);
  ASSERT_TRUE(clock.AwaitSleeper(S(600)));

  clock.Set(S(10));
  ASSERT_TRUE(registry.Apply(Report{"new", "192.0.2.9", 1, S(10)}));  // late 70
  // The new site's 10 + 60 = 70 comes before the 600 being slept on, so the sleep must be cut
  // short. This wake counts in both EarlyWakes and WakeUps.
  EXPECT_EQ(scheduler.EarlyWakes(), 1u);
  ASSERT_TRUE(clock.AwaitSleeper(S(70)));
  EXPECT_EQ(scheduler.WakeUps(), 1u);

  clock.Set(S(70));
  ASSERT_TRUE(clock.AwaitSleeper(S(130)));
  EXPECT_EQ(thread.Events(), std::vector<std::string>{"late new@70"});
  EXPECT_TRUE(thread.Stop());
}

TEST(Scheduler, SitesOverdueAtStartAreAdvancedAtTheFirstWakeWithTheirOwnTimes) {
  ManualClock clock(S(1000));
  Scheduler scheduler(clock);
  Registry registry(Rules{0}, 10, &scheduler);
  // Built by hand as if read from a store. With grace 0 and a one-minute interval its deadlines
  // are 60 and 120, both long past at 1000.
  Site stored;
  stored.id = "old";
  stored.last_report = S(0);
  stored.interval_min = 1;
  stored.address = "192.0.2.1";
  registry.Load({stored});
  DeadlineThread thread(scheduler, registry, clock);
  ASSERT_TRUE(clock.AwaitSleeper(std::nullopt));
  // Both transitions come from one pass and carry the times they were due, not the 1000 at which
  // they were noticed.
  EXPECT_EQ(thread.Events(), (std::vector<std::string>{"late old@60", "down old@120"}));
  EXPECT_EQ(scheduler.WakeUps(), 0u) << "due at once: handled before any sleep";
}

}  // namespace
}  // namespace venkoip::board
