// The report timer's rules and the loop that delivers its ticks, on a simulated clock: each
// case is a script of changes at given times and the times at which ticks must start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cycle/fakes.h"
#include "errors.h"
#include "report_timer.h"

namespace venkoip::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs the timer and the main loop without real waiting: changes are scheduled on a simulated
// clock, the loop runs until a scheduled Quit, and the handler notes the time at which each tick
// starts. A handler that advances the clock stands for work that takes time, and changes that fall
// due meanwhile are carried out inside it. The table test checks the timer's rules this way; the
// tests after it check how often the loop blocks, where failures go, and how Quit and posted tasks
// rank against a due tick.
enum class Op { kOn, kOff, kPeriod };

struct Change {
  std::int64_t at;
  Op op;
  // Read for kPeriod alone; the default lets On and Off leave it out.
  std::uint32_t value = 0;
};

struct TimerCase {
  const char* label;
  std::vector<Change> changes;
  // How long each tick's handler runs; the last length holds for every later tick.
  std::vector<std::int64_t> tick_lengths;
  std::int64_t until;        // the loop is ended at this time
  std::vector<std::int64_t> ticks;
};

void Apply(ReportTimer& timer, const Change& c) {
  switch (c.op) {
    case Op::kOn: timer.SetEnabled(true); break;
    case Op::kOff: timer.SetEnabled(false); break;
    case Op::kPeriod: timer.SetInterval(c.value); break;
  }
}

Change On(std::int64_t at) { return {at, Op::kOn}; }
Change Off(std::int64_t at) { return {at, Op::kOff}; }
Change Period(std::int64_t at, std::uint32_t ms) { return {at, Op::kPeriod, ms}; }

TEST(ReportTimerTest, TicksFollowTheRules) {
  // Times are milliseconds from the clock's start. A new period of 700 set at 1500 gives 2200 and
  // 2900, while setting 1000 again at 1500 leaves the tick at 2000 alone. With ticks of 2500 ms,
  // the one begun at 1000 ends at 3500; those due at 2000 and 3000 become one tick at 3500, which
  // ends at 6000, just when another is due. In the last row the change comes at 1200, inside the
  // tick that runs from 1000 to 1500, and the count starts at 1200, giving 6200.
  const std::vector<TimerCase> cases = {
      {"the placeholder period never ticks", {On(0)}, {0}, 100000, {}},
      {"first tick one period after the first period is set",
       {On(0), Period(500, 1000)}, {0}, 3999, {1500, 2500, 3500}},
      {"turning on starts a full period", {Period(0, 1000), On(2300)}, {0}, 4500, {3300, 4300}},
      {"setting the period never turns it on", {Period(0, 1000), Period(10, 500)}, {0}, 100000, {}},
      {"a period set while off counts from the next turning on",
       {Period(0, 1000), On(0), Off(1500), Period(1600, 400), On(2000)}, {0}, 3100,
       {1000, 2400, 2800}},
      {"turning off stops the ticks at once", {Period(0, 1000), On(0), Off(2999)}, {0}, 100000,
       {1000, 2000}},
      {"the same period or state again changes nothing",
       {Period(0, 1000), On(0), Period(1500, 1000), On(1700)}, {0}, 3500, {1000, 2000, 3000}},
      {"a new period restarts the count", {Period(0, 1000), On(0), Period(1500, 700)}, {0}, 3000,
       {1000, 2200, 2900}},
      {"a period of 0 gives no tick", {Period(0, 0), On(0)}, {0}, 100000, {}},
      {"a period after 0 starts a full period",
       {Period(0, 1000), On(0), Period(1500, 0), Period(4000, 1000)}, {0}, 6500,
       {1000, 5000, 6000}},
      {"the cadence does not drift by the length of the ticks", {Period(0, 1000), On(0)}, {300},
       3999, {1000, 2000, 3000}},
      // Each tick runs 2.5 periods: the ticks that fall due meanwhile are delivered once,
      // after it, and the next keeps the phase of the cadence.
      {"ticks longer than the period are coalesced", {Period(0, 1000), On(0)}, {2500}, 9000,
       {1000, 3500, 6000, 8500}},
      {"after one long tick the cadence resumes in phase", {Period(0, 1000), On(0)},
       {2500, 0}, 6500, {1000, 3500, 4000, 5000, 6000}},
      {"a change during a tick counts from that change",
       {Period(0, 1000), On(0), Period(1200, 5000)}, {500}, 12000, {1000, 6200, 11200}},
  };

  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedClock clock;
    ReportTimer timer(clock);
    MainLoop loop(clock);
    std::vector<std::int64_t> ticks;
    int depth = 0;
    int deepest = 0;
    timer.OnTimer = [&] {
      // Would reach 2 if a tick were delivered while the clock advances inside another tick's
      // handler.
      deepest = std::max(deepest, ++depth);
      // Noted before the clock advances, so the list holds starting times: a tick of 300 ms begun
      // at 1000 is listed as 1000, not 1300.
      ticks.push_back(clock.NowMs());
      const std::size_t n = ticks.size() - 1;
      // With {2500, 0} the first tick takes 2500 ms and all later ones 0. The list needs at least
      // one entry, because size() - 1 wraps round to a huge number when it is empty.
      clock.Advance(c.tick_lengths[std::min(n, c.tick_lengths.size() - 1)]);
      --depth;
    };
    // All changes have to be scheduled before Run, which returns only after Quit.
    for (const Change& change : c.changes) {
      clock.At(change.at, [&timer, change] { Apply(timer, change); });
    }
    clock.At(c.until, [&] { loop.Quit(); });
    std::vector<std::string> failures;
    loop.Run(timer, [&](const std::string& m) { failures.push_back(m); });

    EXPECT_THAT(ticks, ElementsAreArray(c.ticks));
    // At most 1 and not exactly 1, since some rows expect no tick at all.
    EXPECT_LE(deepest, 1);
    EXPECT_TRUE(failures.empty());
  }
}

// Between two ticks the loop blocks exactly once, until the next due time; with nothing to
// tick it blocks once, without a deadline.
TEST(ReportTimerTest, LoopBlocksOnceBetweenTicks) {
  SimulatedClock clock;
  ReportTimer timer(clock);
  MainLoop loop(clock);
  std::vector<std::int64_t> ticks;
  timer.OnTimer = [&] { ticks.push_back(clock.NowMs()); };
  timer.SetInterval(60000);
  timer.SetEnabled(true);
  // At 330000, halfway between the tick at 300000 and the one due at 360000, so the loop is asleep
  // with a deadline when the timer goes off.
  clock.At(5 * 60000 + 30000, [&] { timer.SetEnabled(false); });
  clock.At(100 * 60000, [&] { loop.Quit(); });
  loop.Run(timer, nullptr);

  ASSERT_THAT(ticks, ElementsAre(60000, 120000, 180000, 240000, 300000));
  std::vector<std::string> waits;
  for (const SimulatedClock::Wait& w : clock.Waits()) {
    waits.push_back(std::to_string(w.at) + "->" +
                    (w.deadline ? std::to_string(*w.deadline) : std::string("none")));
  }
  // Five ticks take five waits. The sixth is cut short at 330000, and the seventh lasts until Quit
  // at 6000000, which ends the loop without another wait. A loop that polled or woke early would
  // add entries.
  EXPECT_THAT(waits, ElementsAre("0->60000", "60000->120000", "120000->180000",
                                 "180000->240000", "240000->300000",
                                 // Woken by the turning off, then asleep without a deadline.
                                 "300000->360000", "330000->none"));
}

TEST(ReportTimerTest, FailedTickGoesToTheFailureHandlerAndTheTimerTicksOn) {
  struct Case {
    const char* label;
    std::function<void()> raise;
    std::string message;
  };
  // The handler receives the exception's message; a thrown int has none and arrives as empty text,
  // but is still reported.
  const std::vector<Case> cases = {
      {"conversion error", [] { throw EConvertError("'' is not a valid integer value"); },
       "'' is not a valid integer value"},
      {"registry error", [] { throw ERegistryException("Invalid data type for 'host'"); },
       "Invalid data type for 'host'"},
      {"standard library failure", [] { throw std::runtime_error("bad"); }, "bad"},
      {"not an exception object", [] { throw 7; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SimulatedClock clock;
    ReportTimer timer(clock);
    MainLoop loop(clock);
    std::vector<std::int64_t> ticks;
    timer.OnTimer = [&] {
      ticks.push_back(clock.NowMs());
      c.raise();
    };
    timer.SetInterval(1000);
    timer.SetEnabled(true);
    // Falls between the third tick at 3000 and the fourth at 4000.
    clock.At(3500, [&] { loop.Quit(); });
    std::vector<std::string> failures;
    loop.Run(timer, [&](const std::string& m) { failures.push_back(m); });

    EXPECT_THAT(ticks, ElementsAre(1000, 2000, 3000));
    // One report for each failed tick. The times above show that a failure neither stops the timer
    // nor shifts its cadence.
    EXPECT_THAT(failures, ElementsAre(c.message, c.message, c.message));
    EXPECT_EQ(timer.Interval(), 1000u);
  }
}

TEST(ReportTimerTest, QuitBeforeRunEndsTheLoopAtOnce) {
  SimulatedClock clock;
  ReportTimer timer(clock);
  MainLoop loop(clock);
  bool ticked = false;
  timer.OnTimer = [&] { ticked = true; };
  timer.SetInterval(1);
  timer.SetEnabled(true);
  // With a period of 1 ms a tick is long overdue by now, so the loop would have one to deliver at
  // once if it did not look at the earlier Quit first.
  clock.Advance(10);
  loop.Quit();
  loop.Run(timer, nullptr);
  EXPECT_FALSE(ticked);
  EXPECT_TRUE(clock.Waits().empty());
}

TEST(ReportTimerTest, PostedTasksRunInOrderBeforeADueTick) {
  SimulatedClock clock;
  ReportTimer timer(clock);
  MainLoop loop(clock);
  std::vector<std::string> events;
  timer.OnTimer = [&] { events.push_back("tick at " + std::to_string(clock.NowMs())); };
  timer.SetInterval(1000);
  timer.SetEnabled(true);
  // The tasks are posted at the very moment the first tick falls due, so the order of events shows
  // which goes first. The second task throws: its message goes to the failure handler, and the
  // third task and the tick still run.
  clock.At(1000, [&] {
    loop.Post([&] { events.push_back("task 1 at " + std::to_string(clock.NowMs())); });
    loop.Post([&] { throw std::runtime_error("task 2 failed"); });
    loop.Post([&] { events.push_back("task 3 at " + std::to_string(clock.NowMs())); });
  });
  // Ends the loop before the tick due at 2000, which leaves exactly one tick in the list.
  clock.At(1500, [&] { loop.Quit(); });
  std::vector<std::string> failures;
  loop.Run(timer, [&](const std::string& m) { failures.push_back(m); });

  EXPECT_THAT(events, ElementsAre("task 1 at 1000", "task 3 at 1000", "tick at 1000"));
  EXPECT_THAT(failures, ElementsAre("task 2 failed"));
}

}  // namespace
}  // namespace venkoip::test
