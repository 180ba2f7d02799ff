// The module's schedule on a simulated clock: the start cycle and the tick cycles that the
// main loop runs, with settings readings and exchanges that take time, and the service
// handlers called (as from the service thread) at chosen moments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cycle/fakes.h"
#include "errors.h"
#include "main.h"
#include "report_timer.h"

namespace venkoip::test {
namespace {

using ::testing::ElementsAre;

constexpr std::int64_t kMinute = 60000;

class ModuleScheduleTest : public ::testing::Test {
 protected:
  ModuleScheduleTest() {
    registry.SetText("siteID", "shop12");
    registry.SetText("host", "reports.example");
    registry.SetText("interval", "15");
    registry.OnOpen([this] {
      opens.push_back(clock.NowMs());
      clock.Advance(settings_ms);
    });
    client.during = [this](const std::string& step) {
      if (step == "Connect" && client.Connected()) nested = true;
      if (step != "Get") return;
      gets.push_back(clock.NowMs());
      clock.Advance(exchange_ms);
    };
    clock.on_idle = [this] {
      ADD_FAILURE() << "the loop would sleep for ever";
      loop.Quit();
    };
  }

  // Schedules the start request at time 0 and runs the main loop until `until`.
  void RunUntil(std::int64_t until) {
    clock.At(0, [this] {
      bool started = true;
      try {
        module.ServiceStart(started);
      } catch (const Exception& e) {
        start_failure = e.Message();
      }
    });
    clock.At(until, [this] { loop.Quit(); });
    loop.Run(module.Timer1, [this](const std::string& m) { failures.push_back(m); });
  }

  void Pause() {
    bool paused = true;
    module.ServicePause(paused);
  }
  void Continue() {
    bool continued = true;
    module.ServiceContinue(continued);
  }

  // The waits the loop made strictly between two times.
  std::vector<SimulatedClock::Wait> WaitsBetween(std::int64_t from, std::int64_t to) const {
    std::vector<SimulatedClock::Wait> waits;
    for (const SimulatedClock::Wait& w : clock.Waits()) {
      if (w.at >= from && w.at < to) waits.push_back(w);
    }
    return waits;
  }

  std::int64_t settings_ms = 0;
  std::int64_t exchange_ms = 0;
  std::vector<std::int64_t> opens;  // when each cycle began reading the settings
  std::vector<std::int64_t> gets;   // when each request was sent
  std::vector<std::string> failures;
  std::string start_failure;
  bool nested = false;

  Journal journal;
  FakeRegistry registry{journal};
  FakeClient client{journal};
  SimulatedClock clock;
  TVenkoIP module{registry, client, clock};
  MainLoop loop{clock};
};

// The start cycle's exchange takes 10 s, and so does every tick's: the ticks stay one
// period apart, counted from the start cycle's setting of the period, and between two ticks
// the loop sleeps exactly once, until the next one.
TEST_F(ModuleScheduleTest, TenSecondExchangesDoNotShiftTheCadence) {
  exchange_ms = 10000;
  RunUntil(45 * kMinute + 1);

  EXPECT_THAT(gets, ElementsAre(0, 15 * kMinute, 30 * kMinute, 45 * kMinute));
  for (std::int64_t tick : {15 * kMinute, 30 * kMinute}) {
    const auto waits = WaitsBetween(tick + exchange_ms, tick + 15 * kMinute);
    ASSERT_EQ(waits.size(), 1u) << "after the tick at " << tick;
    EXPECT_EQ(waits[0].deadline, tick + 15 * kMinute);
  }
  EXPECT_TRUE(start_failure.empty());
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(nested);
}

// The timer holds period 1 when the start handler turns it on, and the start cycle spends
// 5 s reading the settings: the first tick still comes one configured interval after the
// start cycle set the period.
TEST_F(ModuleScheduleTest, NoTickBeforeTheStartCycleSetsThePeriod) {
  settings_ms = 5000;
  ASSERT_EQ(module.Timer1.Interval(), 1u);
  RunUntil(31 * kMinute);

  EXPECT_THAT(opens, ElementsAre(0, 5000 + 15 * kMinute, 5000 + 30 * kMinute));
  EXPECT_THAT(gets, ElementsAre(5000, 10000 + 15 * kMinute, 10000 + 30 * kMinute));
}

TEST_F(ModuleScheduleTest, FailedStartCycleYieldsNoTick) {
  registry.Remove("interval");
  RunUntil(24 * 60 * kMinute);

  EXPECT_EQ(start_failure, "'' is not a valid integer value");
  EXPECT_THAT(opens, ElementsAre(0));
  EXPECT_TRUE(gets.empty());
  EXPECT_TRUE(failures.empty());
  // The failed start leaves the timer on, holding its placeholder period, which never ticks:
  // the loop sleeps without a deadline before the start request and once more after it,
  // until it is ended.
  EXPECT_TRUE(module.Timer1.Enabled());
  EXPECT_EQ(module.Timer1.Interval(), 1u);
  ASSERT_EQ(clock.Waits().size(), 2u);
  EXPECT_EQ(clock.Waits()[0].deadline, std::nullopt);
  EXPECT_EQ(clock.Waits()[1].deadline, std::nullopt);
}

TEST_F(ModuleScheduleTest, IntervalChangedFrom15To5) {
  exchange_ms = 10000;
  clock.At(10 * kMinute, [this] { registry.SetText("interval", "5"); });
  RunUntil(26 * kMinute);

  EXPECT_THAT(gets, ElementsAre(0, 15 * kMinute, 20 * kMinute, 25 * kMinute));
  EXPECT_THAT(journal.Entries(),
              ::testing::Contains("Get /ip/auto.php?siteID=shop12&interval=5"));
  EXPECT_EQ(module.Timer1.Interval(), 5u * kMinute);
}

// An interval of one minute, and exchanges of 150 s in the start cycle and the first tick
// cycle: the tick that falls due during the start cycle waits for its end, the ticks that
// fall due meanwhile are delivered once, and the cadence then resumes in phase with the
// minute counted from the start cycle's setting of the period. No cycle starts inside
// another.
TEST_F(ModuleScheduleTest, CyclesLongerThanThePeriodNeverOverlap) {
  registry.SetText("interval", "1");
  exchange_ms = 150000;
  clock.At(200000, [this] { exchange_ms = 10000; });  // from the third cycle on
  RunUntil(8 * kMinute + 1);

  EXPECT_THAT(opens, ElementsAre(0, 150000, 300000, 360000, 420000, 480000));
  EXPECT_FALSE(nested);
  std::vector<std::string> entries = journal.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == "open" && i > 0) {
      EXPECT_EQ(entries[i - 1], "Disconnect") << "a cycle began before the previous ended";
    }
  }
}

// Pause comes while a tick cycle is reading the settings, before that cycle sets its new
// period of 5 minutes: the cycle completes, request included, and leaves the timer off;
// continue runs no cycle, and the next tick comes one full new period after it.
TEST_F(ModuleScheduleTest, PauseDuringACycleHoldsTicksUntilContinue) {
  settings_ms = 2000;
  const std::int64_t tick = 2000 + 15 * kMinute;  // the start cycle set the period at 2 s
  clock.At(10 * kMinute, [this] { registry.SetText("interval", "5"); });
  clock.At(tick + 1000, [this] { Pause(); });
  bool enabled_after_cycle = true;
  std::uint32_t period_after_cycle = 0;
  clock.At(tick + 60000, [&] {
    enabled_after_cycle = module.Timer1.Enabled();
    period_after_cycle = module.Timer1.Interval();
  });
  const std::int64_t resume = 60 * kMinute;
  clock.At(resume, [this] { Continue(); });
  RunUntil(resume + 5 * kMinute + 1);

  EXPECT_THAT(opens, ElementsAre(0, tick, resume + 5 * kMinute));
  EXPECT_THAT(gets, ElementsAre(2000, tick + 2000, resume + 5 * kMinute + 2000));
  EXPECT_FALSE(enabled_after_cycle);
  EXPECT_EQ(period_after_cycle, 5u * kMinute);
}

TEST_F(ModuleScheduleTest, ContinueWhileRunningKeepsTheSchedule) {
  clock.At(10 * kMinute, [this] { Continue(); });
  RunUntil(31 * kMinute);

  EXPECT_THAT(opens, ElementsAre(0, 15 * kMinute, 30 * kMinute));
}

TEST_F(ModuleScheduleTest, StopEndsTheTicks) {
  clock.At(20 * kMinute, [this] {
    bool stopped = true;
    module.ServiceStop(stopped);
  });
  RunUntil(120 * kMinute);

  EXPECT_THAT(opens, ElementsAre(0, 15 * kMinute));
  EXPECT_FALSE(module.Timer1.Enabled());
}

// The "interval" value is deleted while the service runs: each tick cycle fails with the
// conversion message, the timer keeps its period, and the reports resume once it is back.
TEST_F(ModuleScheduleTest, FailingTickCyclesReportOncePerPeriodAndResume) {
  clock.At(20 * kMinute, [this] { registry.Remove("interval"); });
  clock.At(50 * kMinute, [this] { registry.SetText("interval", "15"); });
  RunUntil(61 * kMinute);

  EXPECT_THAT(failures,
              ElementsAre("'' is not a valid integer value", "'' is not a valid integer value"));
  EXPECT_THAT(opens, ElementsAre(0, 15 * kMinute, 30 * kMinute, 45 * kMinute, 60 * kMinute));
  EXPECT_THAT(gets, ElementsAre(0, 15 * kMinute, 60 * kMinute));
}

// A report server that cannot be reached at start: the start succeeds, and the first tick
// comes one interval later and tries again.
TEST_F(ModuleScheduleTest, UnreachableServerAtStartDoesNotFailTheStart) {
  bool refuse = true;
  client.during = [&](const std::string& step) {
    if (step == "Connect" && refuse) {
      refuse = false;
      throw Exception("Socket Error # 10061");
    }
    if (step == "Get") gets.push_back(clock.NowMs());
  };
  RunUntil(16 * kMinute);

  EXPECT_TRUE(start_failure.empty());
  EXPECT_THAT(gets, ElementsAre(15 * kMinute));
}

}  // namespace
}  // namespace venkoip::test
