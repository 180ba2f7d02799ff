// The service host driven by a fake service control manager: the manager runs service-main
// and delivers controls in-process, which is also the only way to prove the shutdown path,
// since Wine cannot deliver that control.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "service_host.h"

namespace venkoip::test {
namespace {

using Lines = std::vector<std::string>;

// State RUNNING, checkpoint 0 and accepted controls 7. Many tests wait for this line before
// sending a control, since by then the handler is registered.
const std::string kRunning = "status RUNNING cp0 acc7";
// Added by the session's main thread after RunAsService has returned or raised; Finish waits for
// it.
const std::string kReturned = "RunAsService returns";

// One program run: the host on a thread that plays the main thread, with every fake.
class Session {
 public:
  // Declared first because the other fakes hold a reference to it; members are destroyed in
  // reverse order, so it outlives them.
  Trace trace;
  FakeServiceControl control{trace};
  FakeEventLog log{trace};
  FakeProcessTexts texts;
  FakeService service{trace};
  FakeLoop loop{trace};
  // Built in Start, after the test has configured the fakes, and destroyed in Finish, so that a
  // test can look at what the destruction itself writes.
  std::optional<ServiceHost> host;
  std::vector<Gate*> gates;
  std::thread::id main_thread;

  void Start() {
    host.emplace(service, control, log, texts);
    main_ = std::thread([this] {
      main_thread = std::this_thread::get_id();
      try {
        host->RunAsService(loop);
      } catch (...) {
        // An exception leaving the thread function would terminate the whole test program; as a
        // line of the trace it makes a comparison of the trace fail instead.
        trace.Add("RunAsService raised");
      }
      trace.Add(kReturned);
    });
  }

  // Waits for the program to end and destroys the host, as the end of the program does.
  bool Finish() {
    // On a timeout the thread stays unjoined, and the destructor then tries to end the run.
    if (!trace.WaitFor(kReturned)) return false;
    main_.join();
    // Follows the join, so RunAsService is no longer using the host. Destroying it closes its
    // event sources, which is why a line such as "close VenkoIP" can come after kReturned.
    host.reset();
    return true;
  }

  ~Session() {
    // Nothing is left to do if Start was not called or Finish has already joined the thread.
    if (!main_.joinable()) return;
    // A test that failed half-way: release what it held and stop the service.
    for (auto* gate : gates) gate->Open();
    // Code 1 is the stop request; without a registered handler the call does nothing.
    control.Control(1);
    if (!trace.WaitFor(kReturned)) {
      std::fprintf(stderr, "the service host did not end\n");
      // Joining a thread that does not end would hang the test program for good, so it is ended
      // here with a message.
      std::abort();
    }
    main_.join();
  }

 private:
  std::thread main_;
};

// The lines after the first occurrence of marker, without the opening and closing of
// event-log sources.
Lines After(const Lines& lines, const std::string& marker) {
  Lines tail;
  bool seen = false;
  for (const auto& line : lines) {
    // The marker is tested only after this line, so its first occurrence is left out while later
    // ones stay: with kRunning as marker, a second RUNNING report appears in the result. rfind
    // with position 0 means "starts with".
    if (seen && line.rfind("open ", 0) != 0 && line.rfind("close ", 0) != 0) tail.push_back(line);
    if (line == marker) seen = true;
  }
  return tail;
}

// Checks the fields that do not depend on the course of a run. Only the accepted controls vary: 0
// in state 2 (START_PENDING), 7 in the other states, STOPPED included.
void ExpectFixedFields(const std::vector<ServiceStatus>& reports) {
  for (const auto& status : reports) {
    EXPECT_EQ(status.service_type, 0x110u);
    EXPECT_EQ(status.controls_accepted, status.current_state == 2 ? 0u : 7u);
    EXPECT_EQ(status.win32_exit_code, 0u);
    EXPECT_EQ(status.service_exit_code, 0u);
    EXPECT_EQ(status.wait_hint, 5000u);
  }
}

// Calls the control handler on another thread and tells whether it returned in time.
bool ControlReturns(Session& s, std::uint32_t code) {
  // Forces a separate thread: with the default policy the call could be deferred, and wait_for
  // would then report deferred instead of ready.
  auto call = std::async(std::launch::async, [&] { s.control.Control(code); });
  return call.wait_for(Deadline()) == std::future_status::ready;
}

// The plain run from registration to the end. The checkpoint counts 1, 2 through the two
// start-pending reports and is back at 0 once the service runs.
TEST(ServiceHost, StartReportsStartPendingTwiceThenRunningAndStopEndsTheProgram) {
  Session s;
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  s.control.Control(1);
  ASSERT_TRUE(s.Finish());

  // Compares the whole trace, so an additional report, entry or source opening fails the test as
  // much as a wrong order does.
  EXPECT_EQ(s.trace.Lines(), (Lines{"register VenkoIP", "status START_PENDING cp1 acc0",
                                    "status START_PENDING cp2 acc0", "ServiceStart", kRunning,
                                    "status STOP_PENDING cp0 acc7", "ServiceStop", "status STOPPED cp0 acc7",
                                    "dispatcher returns", "loop ends", kReturned}));
  ExpectFixedFields(s.control.Reports());
  EXPECT_EQ(s.control.dispatcher_name, "VenkoIP");
  EXPECT_EQ(s.control.registered_name, "VenkoIP");
  // The host hands the manager a plain function, the free function ForwardControl, which the next
  // check names directly.
  EXPECT_EQ(s.control.registered_handler, ServiceHost::GetControlCallback());
  EXPECT_EQ(s.control.registered_handler, &ForwardControl);
  EXPECT_TRUE(s.log.Entries().empty());
  EXPECT_FALSE(s.service.timer_enabled);
  // The handlers run on the service thread: one thread, neither the main thread nor the
  // thread that delivered the control.
  ASSERT_EQ(s.service.handler_threads.size(), 2u);
  EXPECT_EQ(s.service.handler_threads[0], s.service.handler_threads[1]);
  EXPECT_NE(s.service.handler_threads[0], s.main_thread);
  EXPECT_NE(s.service.handler_threads[0], std::this_thread::get_id());
  // The loop runs on the thread that called RunAsService, while service-main has its own.
  EXPECT_EQ(s.loop.loop_thread, s.main_thread);
}

// The manager lets the dispatcher return as soon as stopped has been reported, while
// service-main is still on its way out of that report. The program destroys the host once
// RunAsService returns, so RunAsService must wait for service-main to end.
TEST(ServiceHost, OutlivesServiceMainAfterTheStoppedReport) {
  const std::string left = "service-main leaves the stopped report";
  Session s;
  // Makes the dispatcher call return while service-main is still inside SetStatus, held there by
  // the callback below.
  s.control.return_at_stopped_report = true;
  // Runs on service-main's thread. With a host that waits, kReturned cannot appear yet, so the
  // wait lasts its full 2 seconds (scaled) before the line is added; with one that does not,
  // kReturned comes first and the order check below fails.
  s.control.after_stopped_report = [&s, &left] {
    // A host that did not wait would return meanwhile; give it every chance to.
    s.trace.WaitFor(kReturned, Deadline(2));
    s.trace.Add(left);
  };
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  s.control.Control(1);
  ASSERT_TRUE(s.Finish());

  const Lines lines = s.trace.Lines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  // Rules out a missing line first, since find would then give end() and the comparison below
  // would say nothing about order.
  ASSERT_NE(at(left), lines.end());
  EXPECT_LT(at(left), at(kReturned));
}

using Act = FakeService::Act;

// One row of the request table: the controls to send, how the module's handlers react, and the
// trace that must follow.
struct RequestCase {
  const char* label;
  std::vector<std::uint32_t> controls;                      // sent once running is reported
  std::map<std::string, std::deque<FakeService::Behaviour>> behaviours;
  bool ends;                                                // the controls end the service by themselves
  Lines expected;                                           // after running, to the dispatcher's return
  // The module's timer state once the program has ended, so after the added stop where the row
  // does not end the service itself.
  bool timer_enabled_at_end;
};

TEST(ServiceHost, RequestLoopFollowsTheTable) {
  // The four lines of an ordinary stop. Rows that do not end the service have them appended,
  // because the test then sends a stop of its own.
  const Lines kStop = {"status STOP_PENDING cp0 acc7", "ServiceStop", "status STOPPED cp0 acc7",
                       "dispatcher returns"};
  auto with_stop = [&](Lines lines) {
    lines.insert(lines.end(), kStop.begin(), kStop.end());
    return lines;
  };
  // The codes are 1 stop, 2 pause, 3 continue, 4 interrogate and 5 shutdown. In the row "stop
  // refused" the first stop uses up the only queued kRefuse and RUNNING is reported again; the
  // stop added by the test finds the queue empty, succeeds and gives the four lines of kStop. A
  // handler that raises goes back to the earlier state in the same way, and its entry follows that
  // status report.
  const RequestCase cases[] = {
      {"stop", {1}, {}, true, kStop, false},
      {"pause then continue",
       {2, 3},
       {},
       false,
       with_stop({"status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7",
                  "status CONTINUE_PENDING cp0 acc7", "ServiceContinue", kRunning}),
       false},
      {"continue while running",
       {3},
       {},
       false,
       with_stop({"status CONTINUE_PENDING cp0 acc7", "ServiceContinue", kRunning}),
       false},
      {"interrogate while running: running with checkpoint 0", {4}, {}, false, with_stop({kRunning}), false},
      {"interrogate while paused",
       {2, 4},
       {},
       false,
       with_stop({"status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7", "status PAUSED cp0 acc7"}),
       false},
      {"user-defined and unknown codes report nothing", {128, 200, 255, 0, 6, 127, 256}, {}, false, with_stop({}), false},
      {"stop while paused",
       {2, 1},
       {},
       true,
       {"status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7", kStop[0], kStop[1], kStop[2],
        kStop[3]},
       false},
      {"shutdown: stop-pending and stopped, ServiceStop not run, the timer left enabled",
       {5},
       {},
       true,
       {"status STOP_PENDING cp0 acc7", "status STOPPED cp0 acc7", "dispatcher returns"},
       true},
      {"shutdown while paused",
       {2, 5},
       {},
       true,
       {"status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7", "status STOP_PENDING cp0 acc7",
        "status STOPPED cp0 acc7", "dispatcher returns"},
       false},
      {"pause refused: the state from before is reported again",
       {2},
       {{"ServicePause", {{Act::kRefuse}}}},
       false,
       with_stop({"status PAUSE_PENDING cp0 acc7", "ServicePause", kRunning}),
       false},
      {"stop refused: the state from before, and the loop goes on",
       {1},
       {{"ServiceStop", {{Act::kRefuse}}}},
       false,
       with_stop({"status STOP_PENDING cp0 acc7", "ServiceStop", kRunning}),
       false},
      {"continue raises while paused: paused again and a service entry",
       {2, 3},
       {{"ServiceContinue", {{Act::kRaise, "Not enough timers available"}}}},
       false,
       with_stop({"status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7",
                  "status CONTINUE_PENDING cp0 acc7", "ServiceContinue", "status PAUSED cp0 acc7",
                  "entry VenkoIP: Service failed on continue: Not enough timers available"}),
       false},
      {"pause raises",
       {2},
       {{"ServicePause", {{Act::kRaise, "pause broke"}}}},
       false,
       with_stop({"status PAUSE_PENDING cp0 acc7", "ServicePause", kRunning,
                  "entry VenkoIP: Service failed on pause: pause broke"}),
       false},
      {"stop raises: running again, an entry, and the loop goes on",
       {1},
       {{"ServiceStop", {{Act::kRaise, "stop broke"}}}},
       false,
       with_stop({"status STOP_PENDING cp0 acc7", "ServiceStop", kRunning,
                  "entry VenkoIP: Service failed on stop: stop broke"}),
       false},
      {"something that is no exception object gives an empty message",
       {3},
       {{"ServiceContinue", {{Act::kRaiseForeign}}}},
       false,
       with_stop({"status CONTINUE_PENDING cp0 acc7", "ServiceContinue", kRunning,
                  "entry VenkoIP: Service failed on continue: "}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh session for each row, so no queued behaviour, state or trace line carries over to
    // the next.
    Session s;
    // Set before Start, because the service thread takes from these queues once it runs.
    s.service.behaviours = c.behaviours;
    s.Start();
    ASSERT_TRUE(s.trace.WaitFor(kRunning));
    for (auto code : c.controls) s.control.Control(code);
    // Requests are carried out in the order of arrival, so a stop queued right behind the
    // case's controls comes after all of them.
    if (!c.ends) s.control.Control(1);
    ASSERT_TRUE(s.Finish());
    // Leaves out the start, up to the first RUNNING, which is the same for every row.
    const auto lines = After(s.trace.Lines(), kRunning);
    // Drops the last two lines, "loop ends" and kReturned, because the rows stop at the
    // dispatcher's return.
    EXPECT_EQ(Lines(lines.begin(), lines.end() - 2), c.expected);
    EXPECT_EQ(s.service.timer_enabled, c.timer_enabled_at_end);
    ExpectFixedFields(s.control.Reports());
  }
}

// A start that does not succeed, with the event-log entries it must leave; there are none when the
// handler merely leaves Started false.
struct FailedStartCase {
  const char* label;
  FakeService::Behaviour start;
  Lines entries;
};

// No control is sent here: after a failed start the program must end by itself, and RUNNING must
// not appear.
TEST(ServiceHost, FailedStartReportsStoppedWithoutRunning) {
  const FailedStartCase cases[] = {
      {"the interval missing", {Act::kRaise, "'' is not a valid integer value"},
       {"entry VenkoIP: Service failed on start: '' is not a valid integer value"}},
      {"no timer", {Act::kRaise, "Not enough timers available"},
       {"entry VenkoIP: Service failed on start: Not enough timers available"}},
      {"something that is no exception object", {Act::kRaiseForeign}, {"entry VenkoIP: Service failed on start: "}},
      {"Started left false", {Act::kRefuse}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    s.service.behaviours["ServiceStart"] = {c.start};
    s.Start();
    ASSERT_TRUE(s.Finish());
    // Put together from a fixed beginning, the row's entries and a fixed end: 4 + 1 + 4 = 9 lines
    // for "no timer", 8 for "Started left false".
    Lines expected = {"register VenkoIP", "status START_PENDING cp1 acc0", "status START_PENDING cp2 acc0",
                      "ServiceStart"};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    expected.insert(expected.end(), {"status STOPPED cp0 acc7", "dispatcher returns", "loop ends", kReturned});
    Lines lines;
    for (const auto& line : s.trace.Lines()) {
      // Openings and closings are left out of the comparison and checked by their counts below.
      if (line.rfind("open ", 0) != 0 && line.rfind("close ", 0) != 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    ExpectFixedFields(s.control.Reports());
    for (const auto& entry : s.log.Entries()) {
      EXPECT_EQ(entry.source, "VenkoIP");
      EXPECT_EQ(entry.type, 1);
      EXPECT_EQ(entry.category, 0);
      EXPECT_EQ(entry.event_id, 0u);
    }
    // The source is opened only when there is something to write, so a refused start opens none.
    EXPECT_EQ(s.log.opens, c.entries.empty() ? 0 : 1);
    // Holds only after Finish, which destroys the host and with it closes the source.
    EXPECT_EQ(s.log.closes, s.log.opens);
  }
}

// A successful stop ends the request loop, yet whatever was queued behind it is worked off before
// STOPPED. Here the interrogation and a complete pause come between ServiceStop and the final
// report.
TEST(ServiceHost, RequestsQueuedWhenTheLoopEndsAreStillCarriedOut) {
  Session s;
  Gate stop_gate;
  s.gates.push_back(&stop_gate);
  s.service.behaviours["ServiceStop"] = {{Act::kOk, "", &stop_gate}};
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  s.control.Control(1);
  // Makes sure that the service thread is inside ServiceStop; without this wait the test could not
  // tell that the next two controls arrive during the handler.
  ASSERT_TRUE(stop_gate.WaitArrived());
  // Queued while the stop handler runs: carried out after the loop has ended, before stopped.
  s.control.Control(4);
  s.control.Control(2);
  stop_gate.Open();
  ASSERT_TRUE(s.Finish());
  // The interrogation repeats the pending state and so carries the next checkpoint.
  EXPECT_EQ(After(s.trace.Lines(), kRunning),
            (Lines{"status STOP_PENDING cp0 acc7", "ServiceStop", "status STOP_PENDING cp1 acc7",
                   "status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7",
                   "status STOPPED cp0 acc7", "dispatcher returns", "loop ends", kReturned}));
}

// Holds the service thread in ServicePause and sends further controls from other threads. Each
// call must return while the gate is still closed, and the requests must afterwards be carried out
// in the order they were sent.
TEST(ServiceHost, ControlHandlerOnlyQueuesAndNeverWaits) {
  Session s;
  Gate pause_gate;
  s.gates.push_back(&pause_gate);
  s.service.behaviours["ServicePause"] = {{Act::kOk, "", &pause_gate}};
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  ASSERT_TRUE(ControlReturns(s, 2));
  ASSERT_TRUE(pause_gate.WaitArrived());
  // The service thread is held inside ServicePause; the handler must still return at once.
  ASSERT_TRUE(ControlReturns(s, 4));
  ASSERT_TRUE(ControlReturns(s, 3));
  // A user-defined code must return as quickly as the others, although it leaves no line in the
  // trace.
  ASSERT_TRUE(ControlReturns(s, 200));
  pause_gate.Open();
  // Reaching ServiceContinue shows that the pause and the interrogation queued before it are done.
  ASSERT_TRUE(s.trace.WaitFor("ServiceContinue"));
  ASSERT_TRUE(ControlReturns(s, 1));
  ASSERT_TRUE(s.Finish());
  // PAUSED stands there twice: the first ends the pause, the second answers the interrogation.
  EXPECT_EQ(After(s.trace.Lines(), kRunning),
            (Lines{"status PAUSE_PENDING cp0 acc7", "ServicePause", "status PAUSED cp0 acc7", "status PAUSED cp0 acc7",
                   "status CONTINUE_PENDING cp0 acc7", "ServiceContinue", kRunning, "status STOP_PENDING cp0 acc7",
                   "ServiceStop", "status STOPPED cp0 acc7", "dispatcher returns", "loop ends", kReturned}));
  for (auto id : s.service.handler_threads) EXPECT_EQ(id, s.service.handler_threads.front());
}

// The dispatcher fails before service-main starts, so nothing is registered or reported. The main
// loop must end all the same, and the single entry goes under the executable's name, not the
// service's.
TEST(ServiceHost, DispatcherErrorBecomesOneApplicationEntry) {
  Session s;
  s.control.dispatcher_error = 1063;
  s.Start();
  ASSERT_TRUE(s.Finish());
  // The full trace, openings and closings included: the source is opened after the loop has ended
  // and closed when Finish destroys the host.
  EXPECT_EQ(s.trace.Lines(),
            (Lines{"loop ends", "open ip.exe",
                   "entry ip.exe: The service process could not connect to the service controller", kReturned,
                   "close ip.exe"}));
  ASSERT_EQ(s.log.Entries().size(), 1u);
  const auto entry = s.log.Entries()[0];
  EXPECT_EQ(entry.type, 1);
  EXPECT_EQ(entry.category, 0);
  EXPECT_EQ(entry.event_id, 0u);
  EXPECT_TRUE(s.control.Reports().empty());
}

// A failure in the main loop is written under the executable's name and leaves the service's state
// alone, so the interrogation afterwards still finds it running.
TEST(ServiceHost, MainLoopFailureBecomesApplicationEntryAndTheServiceRunsOn) {
  Session s;
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  s.loop.InjectFailure("'abc' is not a valid integer value");
  s.loop.InjectFailure("Invalid data type for 'interval'");
  // Entries come from the main thread and reports from the service thread. Waiting for the last
  // entry before sending controls fixes their order; failures are handed over in sequence, so the
  // first entry is there as well.
  ASSERT_TRUE(s.trace.WaitFor("entry ip.exe: Invalid data type for 'interval'"));
  // Adds the second kRunning to the expected lines and so shows that the failures did not stop the
  // service.
  s.control.Control(4);
  s.control.Control(1);
  ASSERT_TRUE(s.Finish());
  EXPECT_EQ(After(s.trace.Lines(), "ServiceStart"),
            (Lines{kRunning, "entry ip.exe: 'abc' is not a valid integer value",
                   "entry ip.exe: Invalid data type for 'interval'", kRunning, "status STOP_PENDING cp0 acc7",
                   "ServiceStop", "status STOPPED cp0 acc7", "dispatcher returns", "loop ends", kReturned}));
  // The application source was opened by its first entry, once, and closed only when the
  // host went at the end of the program.
  const auto lines = s.trace.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "open ip.exe"), 1);
  // The closing comes even after kReturned, since the source lives as long as the host.
  EXPECT_EQ(lines.back(), "close ip.exe");
  EXPECT_EQ(s.log.opens, 1);
  EXPECT_EQ(s.log.closes, 1);
}

TEST(ServiceHost, ServiceNameIsMatchedWithoutRegardToCase) {
  const struct {
    const char* name;
    bool runs;
  } cases[] = {{"VenkoIP", true}, {"venkoip", true}, {"VENKOIP", true}, {"VenkoIP2", false}, {"Venko", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The first start argument is the name that service-main compares with the service's own.
    s.control.start_args = {c.name, "arg1", "arg 2"};
    s.Start();
    // With a name that does not match, RUNNING is not reported and no stop is needed: the program
    // ends without registering a handler.
    if (c.runs) {
      ASSERT_TRUE(s.trace.WaitFor(kRunning));
      s.control.Control(1);
    }
    ASSERT_TRUE(s.Finish());
    const auto lines = s.trace.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "register VenkoIP"), c.runs ? 1 : 0);
    // The five reports are START_PENDING twice, RUNNING, STOP_PENDING and STOPPED.
    EXPECT_EQ(s.control.Reports().size(), c.runs ? 5u : 0u);
  }
}

TEST(ServiceHost, KeepsTheStartArguments) {
  Session s;
  s.control.start_args = {"VenkoIP", "arg1", "arg 2"};
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  s.control.Control(1);
  // Waits for the line itself and not through Finish, which would destroy the host whose arguments
  // are read next.
  ASSERT_TRUE(s.trace.WaitFor(kReturned));
  // The service's name, first in the manager's list, is not among the arguments kept.
  EXPECT_EQ(s.host->StartArguments(), (Lines{"arg1", "arg 2"}));
  ASSERT_TRUE(s.Finish());
}

// Without a status handle there is nothing to report with, so the trace holds no status line, not
// even STOPPED. The text of error 1083 is written under the service's name instead.
TEST(ServiceHost, FailedRegistrationWritesTheSystemTextAndReportsNothing) {
  Session s;
  s.control.register_error = 1083;
  s.Start();
  ASSERT_TRUE(s.Finish());
  EXPECT_EQ(s.trace.Lines(),
            (Lines{"register VenkoIP", "open VenkoIP",
                   "entry VenkoIP: The executable program that this service is configured to run in does not "
                   "implement the service",
                   "dispatcher returns", "loop ends", kReturned, "close VenkoIP"}));
}

TEST(ServiceHost, FailedStatusReportWritesTheSystemTextAndChangesNothingElse) {
  Session s;
  // The second report, START_PENDING with checkpoint 2, fails with error 6. The fake records a
  // report before it returns the error, so the entry follows that line, and the start then goes on
  // as usual.
  s.control.status_errors[2] = 6;
  s.Start();
  ASSERT_TRUE(s.trace.WaitFor(kRunning));
  s.control.Control(1);
  ASSERT_TRUE(s.Finish());
  EXPECT_EQ(After(s.trace.Lines(), "register VenkoIP"),
            (Lines{"status START_PENDING cp1 acc0", "status START_PENDING cp2 acc0", "entry VenkoIP: The handle is invalid",
                   "ServiceStart", kRunning, "status STOP_PENDING cp0 acc7", "ServiceStop", "status STOPPED cp0 acc7",
                   "dispatcher returns", "loop ends", kReturned}));
}

// An exception outside the module's handlers is reported as a failure on execute. It comes from
// the second report, ahead of ServiceStart, so the handler does not run; STOPPED is the third
// report and goes through.
TEST(ServiceHost, FailureOfTheServiceThreadIsAnExecuteEntryAndStoppedIsStillReported) {
  Session s;
  s.control.status_throws_at = 2;
  s.Start();
  ASSERT_TRUE(s.Finish());
  EXPECT_EQ(After(s.trace.Lines(), "register VenkoIP"),
            (Lines{"status START_PENDING cp1 acc0", "status START_PENDING cp2 acc0",
                   "entry VenkoIP: Service failed on execute: status bookkeeping failed", "status STOPPED cp0 acc7",
                   "dispatcher returns", "loop ends", kReturned}));
}

// Needs no run, only a constructed host. By these rows the name begins after the last backslash,
// slash or colon: "C:ip.exe" has only the colon, and the last path mixes both kinds of slash.
TEST(ServiceHost, ApplicationSourceIsTheExecutablesFileName) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"C:\\Program Files\\Venko Apps\\ip.exe", "ip.exe"},
               {"C:\\windows\\temp\\other name.exe", "other name.exe"},
               {"ip.exe", "ip.exe"},
               {"C:ip.exe", "ip.exe"},
               {"\\\\?\\C:\\a/b/ip.exe", "ip.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Trace trace;
    FakeService service(trace);
    FakeServiceControl control(trace);
    FakeEventLog log(trace);
    FakeProcessTexts texts;
    texts.module_file_name = c.path;
    ServiceHost host(service, control, log, texts);
    EXPECT_EQ(host.ApplicationSourceName(), c.name);
  }
}

}  // namespace
}  // namespace venkoip::test
