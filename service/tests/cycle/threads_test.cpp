// The report cycle with real threads: the main loop on one thread, the service handlers on
// another, time moved by hand (or, once, the machine's own clock). Every wait is for an
// event, with a generous deadline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cycle/fakes.h"
#include "main.h"
#include "report_timer.h"

namespace venkoip::test {
namespace {

using ::testing::ElementsAre;

thread_local std::string thread_name = "test";

// Runs the loop on a thread of its own and always ends it, also when an assertion fails.
class LoopThread {
 public:
  LoopThread(MainLoop& loop, ReportTimer& timer) : loop_(loop) {
    thread_ = std::thread([this, &timer] {
      thread_name = "main loop";
      loop_.Run(timer, [this](const std::string& m) {
        std::lock_guard<std::mutex> guard(mutex_);
        failures_.push_back(m);
      });
    });
  }
  ~LoopThread() {
    loop_.Quit();
    thread_.join();
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failures_;
  }

 private:
  MainLoop& loop_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

// A thread standing for the service thread; `release` is set before it is joined, so a
// failed assertion never leaves it blocked in a fake exchange.
class ServiceThread {
 public:
  ServiceThread(Event& release, std::function<void()> work) : release_(release) {
    thread_ = std::thread([this, work = std::move(work)] {
      thread_name = "service";
      work();
      done_.Set();
    });
  }
  ~ServiceThread() {
    release_.Set();
    thread_.join();
  }
  bool AwaitDone() { return done_.Await(); }
  bool Done() { return done_.IsSet(); }

 private:
  Event& release_;
  Event done_;
  std::thread thread_;
};

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() {
    registry.SetText("siteID", "shop12");
    registry.SetText("host", "reports.example");
    registry.OnOpen([this] { journal.Add("cycle on " + thread_name); });
  }

  // Which thread began each cycle, and where each ended.
  std::vector<std::string> Cycles() const {
    std::vector<std::string> cycles;
    for (const std::string& e : journal.Entries()) {
      if (e.rfind("cycle on", 0) == 0 || e == "Disconnect") cycles.push_back(e);
    }
    return cycles;
  }

  Journal journal;
  FakeRegistry registry{journal};
  FakeClient client{journal};
  ManualClock clock;
  TVenkoIP module{registry, client, clock};
  MainLoop loop{clock};
};

// An interval of one minute and a start cycle whose exchange outlasts it: the first tick
// falls due while the start cycle still runs on the service thread, and the loop waits for
// the lock instead of starting its cycle.
TEST_F(ThreadsTest, TickWaitsForTheStartCycleOnAnotherThread) {
  registry.SetText("interval", "1");
  Event in_start_exchange;
  Event release;
  std::atomic<bool> first_get{true};
  client.during = [&](const std::string& step) {
    if (step == "Get" && first_get.exchange(false)) {
      in_start_exchange.Set();
      release.Await();
    }
  };

  LoopThread loop_thread(loop, module.Timer1);
  ASSERT_TRUE(clock.AwaitSleeper(std::nullopt)) << "the loop sleeps while the timer is off";
  ServiceThread service(release, [&] {
    bool started = true;
    module.ServiceStart(started);
  });
  ASSERT_TRUE(in_start_exchange.Await());
  ASSERT_TRUE(clock.AwaitSleeper(60000)) << "the period set at 0 gives a tick at one minute";

  clock.Advance(60000);
  ASSERT_TRUE(Eventually([&] { return module.Timer1.Cycles().Waiting() == 1; }))
      << "the loop waits for the cycle lock";
  EXPECT_THAT(Cycles(), ElementsAre("cycle on service"));

  release.Set();
  ASSERT_TRUE(service.AwaitDone());
  // The tick was still due when the loop got the lock: its cycle runs now, and then the
  // loop sleeps until the next minute.
  ASSERT_TRUE(clock.AwaitSleeper(120000));
  EXPECT_THAT(Cycles(), ElementsAre("cycle on service", "Disconnect", "cycle on main loop",
                                    "Disconnect"));
  EXPECT_TRUE(loop_thread.Failures().empty());
}

// A tick falls due while another thread holds the cycle lock and sets a new period: once the
// loop has the lock it finds the tick no longer due, delivers nothing, and ticks one new
// period after the change.
TEST(ThreadsTimerTest, NewPeriodSetUnderTheLockCancelsTheDueTick) {
  ManualClock clock;
  ReportTimer timer(clock);
  MainLoop loop(clock);
  std::mutex mutex;
  std::vector<std::int64_t> ticks;
  Event ticked;
  timer.OnTimer = [&] {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ticks.push_back(clock.NowMs());
    }
    ticked.Set();
  };
  timer.SetInterval(1000);
  timer.SetEnabled(true);

  LoopThread loop_thread(loop, timer);
  ASSERT_TRUE(clock.AwaitSleeper(1000));
  {
    std::lock_guard<CycleLock> cycle(timer.Cycles());
    clock.Advance(1000);
    ASSERT_TRUE(Eventually([&] { return timer.Cycles().Waiting() == 1; }));
    timer.SetInterval(5000);
  }
  ASSERT_TRUE(clock.AwaitSleeper(6000));
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_TRUE(ticks.empty());
  }

  clock.Advance(5000);
  ASSERT_TRUE(ticked.Await());
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_THAT(ticks, ElementsAre(6000));
}

// Quit comes while a due tick waits for the lock: the loop ends without starting it.
TEST(ThreadsTimerTest, QuitWhileWaitingForTheLockStartsNoTick) {
  ManualClock clock;
  ReportTimer timer(clock);
  MainLoop loop(clock);
  std::atomic<int> ticks{0};
  timer.OnTimer = [&] { ++ticks; };
  timer.SetInterval(1000);
  timer.SetEnabled(true);
  {
    LoopThread loop_thread(loop, timer);
    ASSERT_TRUE(clock.AwaitSleeper(1000));
    // Declared after the loop's thread, so that the lock is given back before that thread
    // is joined, also when an assertion fails.
    std::unique_lock<CycleLock> cycle(timer.Cycles());
    clock.Advance(1000);
    ASSERT_TRUE(Eventually([&] { return timer.Cycles().Waiting() == 1; }));
    loop.Quit();
    cycle.unlock();
  }
  EXPECT_EQ(ticks.load(), 0);
}

// Pause from the service thread while a tick cycle waits on the server: pause returns at
// once, the cycle completes its request, its setting of the period leaves the timer off,
// and continue runs no cycle but starts a full period.
TEST_F(ThreadsTest, PauseDoesNotWaitForTheRunningCycle) {
  registry.SetText("interval", "15");
  Event in_tick_exchange;
  Event release;
  std::atomic<int> gets{0};
  client.during = [&](const std::string& step) {
    if (step == "Get" && ++gets == 2) {
      in_tick_exchange.Set();
      release.Await();
    }
  };
  bool started = true;
  module.ServiceStart(started);  // the start cycle, before the loop runs

  LoopThread loop_thread(loop, module.Timer1);
  ASSERT_TRUE(clock.AwaitSleeper(900000));
  registry.SetText("interval", "5");
  clock.Advance(900000);
  ASSERT_TRUE(in_tick_exchange.Await());

  ServiceThread service(release, [&] {
    bool paused = true;
    module.ServicePause(paused);
  });
  // The cycle stays in its exchange until this test releases it, so pause has returned
  // while the cycle was running.
  ASSERT_TRUE(service.AwaitDone()) << "pause waited for the running cycle";
  EXPECT_FALSE(module.Timer1.Enabled());

  release.Set();
  ASSERT_TRUE(clock.AwaitSleeper(std::nullopt)) << "the loop sleeps with the timer off";
  EXPECT_FALSE(module.Timer1.Enabled());
  EXPECT_EQ(module.Timer1.Interval(), 300000u);
  EXPECT_THAT(Cycles(), ElementsAre("cycle on test", "Disconnect", "cycle on main loop",
                                    "Disconnect"));

  clock.Advance(600000);
  bool continued = true;
  module.ServiceContinue(continued);
  ASSERT_TRUE(clock.AwaitSleeper(1500000 + 300000));
  EXPECT_EQ(registry.Opens(), 2) << "continue runs no cycle";
}

// The loop over the machine's steady clock: ticks come, never before they are due.
TEST(SteadyClockTest, LoopDeliversTicksOnTheMachineClock) {
  SteadyClock clock;
  ReportTimer timer(clock);
  MainLoop loop(clock);
  std::vector<std::int64_t> ticks;
  Event three;
  timer.OnTimer = [&] {
    ticks.push_back(clock.NowMs());
    if (ticks.size() == 3) {
      timer.SetEnabled(false);
      three.Set();
    }
  };
  const std::int64_t start = clock.NowMs();
  timer.SetInterval(20);
  timer.SetEnabled(true);
  {
    LoopThread loop_thread(loop, timer);
    ASSERT_TRUE(three.Await());
  }
  ASSERT_EQ(ticks.size(), 3u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i], start + 20 * static_cast<std::int64_t>(i + 1)) << "tick " << i;
  }
}

}  // namespace
}  // namespace venkoip::test
