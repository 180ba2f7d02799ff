/*
 * Feeds service states one at a time to a StatusSequence and checks the reports it returns. The
 * checkpoint rises by one when a pending state repeats the previous state, and is 0 otherwise. A
 * new sequence already stands at start-pending, so a first start-pending report carries 1, not 0.
 * Because each report depends on the one before it, the tests build a new sequence for every case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_status.h"

namespace venkoip {
namespace {

struct SequenceCase {
  const char* label;
  std::vector<std::uint32_t> states;
  // Holds one number per entry of states, in the same order; the vectors are compared whole, so a
  // length mismatch fails too.
  std::vector<std::uint32_t> checkpoints;
};

TEST(StatusSequence, CheckpointRule) {
  const SequenceCase cases[] = {
      {"a start: two start-pending reports carry 1 and 2, running 0",
       {kServiceStartPending, kServiceStartPending, kServiceRunning}, {1, 2, 0}},
      {"a failed start ends in stopped with 0",
       {kServiceStartPending, kServiceStartPending, kServiceStopped}, {1, 2, 0}},
      {"a first report that is not start-pending carries 0", {kServiceRunning}, {0}},
      {"a first stop-pending differs from the initial start-pending", {kServiceStopPending}, {0}},
      {"interrogation during a pending state carries the next number",
       {kServiceRunning, kServicePausePending, kServicePausePending, kServicePausePending}, {0, 0, 1, 2}},
      {"a different pending state starts again at 0",
       {kServiceRunning, kServicePausePending, kServiceContinuePending, kServiceStopPending}, {0, 0, 0, 0}},
      {"repeated settled states never count",
       {kServiceRunning, kServiceRunning, kServicePaused, kServicePaused, kServiceStopped, kServiceStopped},
       {0, 0, 0, 0, 0, 0}},
      {"a settled state between two equal pending states resets the count",
       {kServiceRunning, kServiceStopPending, kServiceRunning, kServiceStopPending}, {0, 0, 0, 0}},
      {"start-pending after running starts at 0", {kServiceRunning, kServiceStartPending, kServiceStartPending}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatusSequence sequence;
    std::vector<std::uint32_t> checkpoints;
    // Calls must follow the order of the row: running, pause-pending, pause-pending gives 0, 0, 1.
    for (auto state : c.states) checkpoints.push_back(sequence.Next(state).checkpoint);
    EXPECT_EQ(checkpoints, c.checkpoints);
  }
}

TEST(StatusSequence, FixedFieldsOfEveryReport) {
  const std::uint32_t states[] = {kServiceStopped,         kServiceStartPending,  kServiceStopPending, kServiceRunning,
                                  kServiceContinuePending, kServicePausePending, kServicePaused};
  for (auto state : states) {
    SCOPED_TRACE("state " + std::to_string(state));
    StatusSequence sequence;
    const auto status = sequence.Next(state);
    EXPECT_EQ(status.service_type, 0x110u);
    EXPECT_EQ(status.current_state, state);
    // Start-pending is the one state that accepts no controls; even stopped and the other pending
    // states report 7.
    EXPECT_EQ(status.controls_accepted, state == kServiceStartPending ? 0u : 7u);
    EXPECT_EQ(status.win32_exit_code, 0u);
    EXPECT_EQ(status.service_exit_code, 0u);
    EXPECT_EQ(status.wait_hint, 5000u);
    // Next also stores the state, which the following call compares against.
    EXPECT_EQ(sequence.CurrentState(), state);
  }
}

TEST(StatusSequence, CurrentStateBeforeAnyReportIsStartPending) {
  StatusSequence sequence;
  EXPECT_EQ(sequence.CurrentState(), kServiceStartPending);
}

}  // namespace
}  // namespace venkoip
