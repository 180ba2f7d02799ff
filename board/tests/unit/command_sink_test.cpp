// The command hook runs a real script, directly, and the script records what it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "events/command_sink.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::Generous;
using test::ReadFile;
using test::TempDir;

constexpr TimeMs kTime = 1'765'432'100'000;  // 2025-12-11T05:48:20Z

// Writes its arguments, the hook's VENKOIP_* variables (only those: the test command runs
// with other VENKOIP_ variables of its own, which the board passes on unchanged), whether a descriptor of the
// board is open in it, and what its standard input holds; then exits as told.
constexpr const char* kRecorder = R"sh(#!/bin/sh
out="$VENKOIP_TEST_RECORD"
{
  for a in "$0" "$@"; do printf 'arg=%s\n' "$a"; done
  env | grep -E '^VENKOIP_(EVENT_ID|EVENT|SITE_KEY|ADDRESS|PREVIOUS_ADDRESS|STATE|TIME|INTERVAL|PREVIOUS_INTERVAL|FROM|TO|COUNT|ACTOR|UNTIL|REASON|SELECTION)=' | LC_ALL=C sort
  if [ -e "/proc/$$/fd/$VENKOIP_TEST_FD" ]; then echo "board fd=open"; else echo "board fd=closed"; fi
  if read -r line; then echo "stdin=$line"; else echo "stdin=empty"; fi
} > "$out.tmp" && mv "$out.tmp" "$out"
[ -n "$VENKOIP_TEST_SLEEP" ] && exec sleep "$VENKOIP_TEST_SLEEP"
exit "${VENKOIP_TEST_EXIT:-0}"
)sh";

constexpr const char* kStale[] = {"VENKOIP_EVENT", "VENKOIP_EVENT_ID", "VENKOIP_INTERVAL",
                                  "VENKOIP_FROM", "VENKOIP_COUNT"};

Event WithId(Event event, std::int64_t id) {
  event.id = id;
  return event;
}

class CommandSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name a shell would split and expand: run directly, it is just a file name.
    script_ = dir_.File("hook $(touch pwned); x.sh");
    test::WriteFile(script_, kRecorder, 0755);
    board_fd_ = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(board_fd_, 0);
    setenv("VENKOIP_TEST_RECORD", dir_.File("record").c_str(), 1);
    setenv("VENKOIP_TEST_FD", std::to_string(board_fd_).c_str(), 1);
    // The board's own environment may hold any of the hook's names.
    for (const char* name : kStale) setenv(name, "stale", 1);
    unsetenv("VENKOIP_TEST_EXIT");
    unsetenv("VENKOIP_TEST_SLEEP");
  }
  void TearDown() override {
    close(board_fd_);
    for (const char* name : {"VENKOIP_TEST_RECORD", "VENKOIP_TEST_FD", "VENKOIP_TEST_EXIT",
                             "VENKOIP_TEST_SLEEP"}) {
      unsetenv(name);
    }
    for (const char* name : kStale) unsetenv(name);
  }

  TempDir dir_;
  std::string script_;
  int board_fd_ = -1;
  StopFlag stop_;
};

TEST_F(CommandSinkTest, RunsTheCommandDirectlyWithTheEventInItsArgumentsAndEnvironment) {
  CommandSink sink(script_);
  const Event event = WithId({EventKind::kAddress, std::string("a b/\xFF$(x)", 9),
                              "198.51.100.7", "192.0.2.1", State::kUp, kTime},
                             9007199254740993);  // beyond a double's exact integers
  EXPECT_TRUE(sink.Deliver(event, stop_));
  EXPECT_EQ(ReadFile(dir_.File("record")),
            "arg=" + script_ + "\n"
            "arg=address\n"
            "arg=a%20b%2F%FF%24%28x%29\n"
            "VENKOIP_ADDRESS=198.51.100.7\n"
            "VENKOIP_EVENT=address\n"
            "VENKOIP_EVENT_ID=9007199254740993\n"
            "VENKOIP_PREVIOUS_ADDRESS=192.0.2.1\n"
            "VENKOIP_SITE_KEY=a%20b%2F%FF%24%28x%29\n"
            "VENKOIP_STATE=up\n"
            "VENKOIP_TIME=2025-12-11T05:48:20Z\n"
            "board fd=closed\n"
            "stdin=empty\n");
  EXPECT_NE(access(dir_.File("pwned").c_str(), F_OK), 0) << "no shell ever saw the name";
}

TEST_F(CommandSinkTest, EachKindReachesTheCommandWithItsIdAndItsOwnFields) {
  CommandSink sink(script_);
  struct Case {
    const char* name;
    Event event;
    const char* lines;  // after the command's name, before the descriptor and stdin lines
  };
  auto with = [](Event event, std::int64_t id, std::int64_t value, std::int64_t previous,
                 std::string actor = "", std::string detail = "") {
    event.id = id;
    event.value = value;
    event.previous_value = previous;
    event.actor = std::move(actor);
    event.detail = std::move(detail);
    return event;
  };
  const Case cases[] = {
      {"late", with({EventKind::kLate, "s", "192.0.2.1", "", State::kLate, kTime}, 1, 0, 0),
       "arg=late\narg=s\nVENKOIP_ADDRESS=192.0.2.1\nVENKOIP_EVENT=late\nVENKOIP_EVENT_ID=1\n"
       "VENKOIP_SITE_KEY=s\nVENKOIP_STATE=late\nVENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      {"down", with({EventKind::kDown, "s", "192.0.2.1", "", State::kDown, kTime}, 2, 0, 0),
       "arg=down\narg=s\nVENKOIP_ADDRESS=192.0.2.1\nVENKOIP_EVENT=down\nVENKOIP_EVENT_ID=2\n"
       "VENKOIP_SITE_KEY=s\nVENKOIP_STATE=down\nVENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      {"up", with({EventKind::kUp, "s", "192.0.2.1", "", State::kUp, kTime}, 3, 0, 0),
       "arg=up\narg=s\nVENKOIP_ADDRESS=192.0.2.1\nVENKOIP_EVENT=up\nVENKOIP_EVENT_ID=3\n"
       "VENKOIP_SITE_KEY=s\nVENKOIP_STATE=up\nVENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      // The new interval and the one before it, in minutes, the largest a report may give.
      {"interval",
       with({EventKind::kInterval, "s", "192.0.2.1", "", State::kUp, kTime}, 4, 2147483647, 15),
       "arg=interval\narg=s\nVENKOIP_ADDRESS=192.0.2.1\nVENKOIP_EVENT=interval\n"
       "VENKOIP_EVENT_ID=4\nVENKOIP_INTERVAL=2147483647\nVENKOIP_PREVIOUS_INTERVAL=15\n"
       "VENKOIP_SITE_KEY=s\nVENKOIP_STATE=up\nVENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      // The board's own: no site, the span it was not listening.
      {"board",
       with({EventKind::kBoard, "", "", "", State::kUp, kTime}, 5, kTime, kTime - 3 * 3'600'000),
       "arg=board\narg=\nVENKOIP_EVENT=board\nVENKOIP_EVENT_ID=5\n"
       "VENKOIP_FROM=2025-12-11T02:48:20Z\n"
       "VENKOIP_TIME=2025-12-11T05:48:20Z\nVENKOIP_TO=2025-12-11T05:48:20Z\n"},
      {"summary", with({EventKind::kSummary, "", "", "", State::kLate, kTime}, 6, 412, 0),
       "arg=summary\narg=\nVENKOIP_COUNT=412\nVENKOIP_EVENT=summary\n"
       "VENKOIP_EVENT_ID=6\nVENKOIP_STATE=late\n"
       "VENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      // Two senders: the report's address, the other seen last, how many report.
      {"conflict",
       with({EventKind::kConflict, "s", "192.0.2.1", "192.0.2.2", State::kUp, kTime}, 7, 2, 0),
       "arg=conflict\narg=s\nVENKOIP_ADDRESS=192.0.2.1\nVENKOIP_COUNT=2\nVENKOIP_EVENT=conflict\n"
       "VENKOIP_EVENT_ID=7\nVENKOIP_PREVIOUS_ADDRESS=192.0.2.2\nVENKOIP_SITE_KEY=s\n"
       "VENKOIP_STATE=up\nVENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      // The operator's actions: who, until when and why; a forget names its site, or its
      // selection, and how many went.
      {"silence",
       with({EventKind::kSilence, "s", "192.0.2.1", "", State::kUp, kTime}, 8, kTime + 3'600'000,
            0, "alice", "upgrade"),
       "arg=silence\narg=s\nVENKOIP_ACTOR=alice\nVENKOIP_ADDRESS=192.0.2.1\nVENKOIP_EVENT=silence\n"
       "VENKOIP_EVENT_ID=8\nVENKOIP_REASON=upgrade\nVENKOIP_SITE_KEY=s\nVENKOIP_STATE=up\n"
       "VENKOIP_TIME=2025-12-11T05:48:20Z\nVENKOIP_UNTIL=2025-12-11T06:48:20Z\n"},
      {"forget one site",
       with({EventKind::kForget, "", "", "", State::kUp, kTime}, 9, 1, 0, "alice", "a b"),
       "arg=forget\narg=a%20b\nVENKOIP_ACTOR=alice\nVENKOIP_COUNT=1\n"
       "VENKOIP_EVENT=forget\nVENKOIP_EVENT_ID=9\nVENKOIP_SITE_KEY=a%20b\n"
       "VENKOIP_TIME=2025-12-11T05:48:20Z\n"},
      {"forget a selection",
       with({EventKind::kForget, "", "", "", State::kUp, kTime}, 10, 10000, 1, "ops",
            "pattern=junk-*"),
       "arg=forget\narg=\nVENKOIP_ACTOR=ops\nVENKOIP_COUNT=10000\n"
       "VENKOIP_EVENT=forget\nVENKOIP_EVENT_ID=10\nVENKOIP_SELECTION=pattern=junk-*\n"
       "VENKOIP_TIME=2025-12-11T05:48:20Z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sink.Deliver(c.event, stop_));
    EXPECT_EQ(ReadFile(dir_.File("record")),
              "arg=" + script_ + "\n" + c.lines + "board fd=closed\nstdin=empty\n");
  }
}

TEST_F(CommandSinkTest, AFailingMissingOrHangingCommandIsAFailedDelivery) {
  const Event event{EventKind::kLate, "s", "192.0.2.1", "", State::kLate, kTime};
  setenv("VENKOIP_TEST_EXIT", "3", 1);
  EXPECT_FALSE(CommandSink(script_).Deliver(event, stop_)) << "exit status 3";
  unsetenv("VENKOIP_TEST_EXIT");

  EXPECT_FALSE(CommandSink(dir_.File("missing")).Deliver(event, stop_));

  setenv("VENKOIP_TEST_SLEEP", "600", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CommandSink(script_, std::chrono::milliseconds(300)).Deliver(event, stop_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Generous()) << "killed at its time limit";
}

}  // namespace
}  // namespace venkoip::board
