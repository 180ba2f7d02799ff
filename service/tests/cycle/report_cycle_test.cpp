// One report cycle (SendReport) against the fake registry and client: the order of its
// steps, what each failure leaves behind, the interval rule, the period and the URL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cycle/fakes.h"
#include "errors.h"
#include "main.h"
#include "settings.h"

namespace venkoip::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Wires a module to a fake registry, a fake client and a simulated clock, runs SendReport, and
// judges it by the journal, the client's host, the timer's period and the module's own fields.
// Registry and client write to the same journal, so reads and network steps can be compared as one
// ordered list. The constructor stores a configuration that works, and a test changes just the
// values it is about. Tests that loop over a table on the fixture's module carry its state from
// one case to the next; the failure test builds fresh objects for each case instead.
class ReportCycleTest : public ::testing::Test {
 protected:
  ReportCycleTest() {
    registry.SetText("siteID", "shop12");
    registry.SetText("host", "reports.example");
    registry.SetText("interval", "15");
  }

  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    for (const std::string& e : journal.Entries()) {
      // Matches at the start of an entry only, because rfind may not look beyond position 0. An
      // indented note such as "  Connect sees ..." is therefore not counted as a request.
      if (e.rfind("Connect", 0) == 0 || e.rfind("Get", 0) == 0) requests.push_back(e);
    }
    return requests;
  }

  // Members are initialised in the order of their declaration, so the journal has to stand before
  // the two fakes built on it, and the module has to come last.
  Journal journal;
  FakeRegistry registry{journal};
  FakeClient client{journal};
  SimulatedClock clock;
  TVenkoIP module{registry, client, clock};
};

TEST_F(ReportCycleTest, StepsRunInOrder) {
  // What the module holds at the moment of each client step shows where the member
  // updates and the timer's new period fall between the recorded calls.
  client.during = [&](const std::string& step) {
    // The two leading blanks set these notes apart from the calls the fakes record themselves.
    journal.Add("  " + step + " sees FSiteID=" + module.FSiteID +
                " FInterval=" + std::to_string(module.FInterval) +
                " period=" + std::to_string(module.Timer1.Interval()));
  };

  module.SendReport();

  // When the host is handed over, the interval has not been read: FInterval is still 0 and the
  // timer has its initial period of 1. Before Connect both are in place, 15 minutes times 60000
  // giving 900000 ms, and the settings are closed, so a slow or failing exchange holds no key open
  // and cannot lose the new period.
  EXPECT_THAT(journal.Entries(),
              ElementsAre("open",
                          "read siteID",
                          "read host",
                          "SetHost reports.example",
                          "  SetHost sees FSiteID=shop12 FInterval=0 period=1",
                          "read interval",
                          "close",
                          "Connect -1",
                          "  Connect sees FSiteID=shop12 FInterval=15 period=900000",
                          "Get /ip/auto.php?siteID=shop12&interval=15",
                          "  Get sees FSiteID=shop12 FInterval=15 period=900000",
                          "Disconnect"));
  EXPECT_EQ(module.FInterval, 15);
  EXPECT_FALSE(client.Connected());
  // The cycle sets the period and nothing else of the timer.
  EXPECT_FALSE(module.Timer1.Enabled());
  EXPECT_EQ(registry.Opens(), 1);
  EXPECT_EQ(registry.Closes(), 1);
}

TEST_F(ReportCycleTest, HostTextGoesToTheClientAndOnlyAnEmptyOneIsReplaced) {
  struct Case {
    const char* label;
    std::function<void(FakeRegistry&)> setup;
    std::string expected_host;
  };
  // Missing and empty text both end in DefaultReportHost. Three blanks count as a host, since the
  // text is not trimmed before it is tested for being empty, and a scheme, port or path is passed
  // on without being taken apart.
  const std::vector<Case> cases = {
      {"missing", [](FakeRegistry& r) { r.Remove("host"); }, DefaultReportHost},
      {"empty text", [](FakeRegistry& r) { r.SetText("host", ""); }, DefaultReportHost},
      {"three blanks", [](FakeRegistry& r) { r.SetText("host", "   "); }, "   "},
      {"scheme, port and path",
       [](FakeRegistry& r) { r.SetText("host", "http://a.example:8080/x"); },
       "http://a.example:8080/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts back what the case before removed or replaced, so that each setup starts from a stored
    // host.
    registry.SetText("host", "reports.example");
    c.setup(registry);
    module.SendReport();
    EXPECT_EQ(client.Host(), c.expected_host);
  }
}

// A cycle that fails leaves what it had done before the failure and nothing after it; the
// settings are closed before the failure leaves it, and no request goes out.
TEST_F(ReportCycleTest, FailureLeavesWhatTheTableSays) {
  struct Case {
    const char* label;
    std::function<void(FakeRegistry&)> setup;
    const char* error_class;
    std::string message;
    bool site_replaced;  // FSiteID holds the new reading
    bool host_replaced;  // the client holds the new host
  };
  // The two flags follow the order of the reads: a bad siteID leaves both old values, a bad host
  // comes after FSiteID was replaced, and a bad interval comes after both. A missing interval is
  // read as empty text and fails only in the conversion, hence the '' in its message. Binary
  // values are built with an explicit length, because a string made from the literal alone would
  // stop at its first zero byte.
  const std::vector<Case> cases = {
      {"siteID of the wrong type",
       [](FakeRegistry& r) { r.SetTyped("siteID", kRegDword, std::string("\x05\0\0\0", 4)); },
       "ERegistryException", "Invalid data type for 'siteID'", false, false},
      {"siteID data unreadable", [](FakeRegistry& r) { r.FailDataQuery("siteID"); },
       "ERegistryException", "Failed to get data for 'siteID'", false, false},
      {"host of the wrong type",
       [](FakeRegistry& r) { r.SetTyped("host", kRegMultiSz, std::string("a\0b\0\0", 5)); },
       "ERegistryException", "Invalid data type for 'host'", true, false},
      {"interval of the wrong type",
       [](FakeRegistry& r) { r.SetTyped("interval", kRegDword, std::string("\x0f\0\0\0", 4)); },
       "ERegistryException", "Invalid data type for 'interval'", true, true},
      {"interval missing", [](FakeRegistry& r) { r.Remove("interval"); }, "EConvertError",
       "'' is not a valid integer value", true, true},
      {"interval abc", [](FakeRegistry& r) { r.SetText("interval", "abc"); }, "EConvertError",
       "'abc' is not a valid integer value", true, true},
      {"interval with a trailing blank", [](FakeRegistry& r) { r.SetText("interval", "15 "); },
       "EConvertError", "'15 ' is not a valid integer value", true, true},
      {"settings key missing", [](FakeRegistry& r) { r.SetKeyExists(false); }, "EConvertError",
       "'' is not a valid integer value", true, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // These locals hide the fixture's members of the same names. Each case needs a clock at 0 and
    // a module without a past, or the first due time would not be 900000.
    Journal journal;
    FakeRegistry registry{journal};
    FakeClient client{journal};
    SimulatedClock clock;
    TVenkoIP module{registry, client, clock};

    // A good cycle first, with the timer on, so that "as before" has something to show.
    registry.SetText("siteID", "before");
    registry.SetText("host", "before.example");
    registry.SetText("interval", "15");
    module.Timer1.SetEnabled(true);
    module.SendReport();
    ASSERT_EQ(module.Timer1.NextTickMs(), 900000);
    // One second passes so that a restarted count would show: a failing cycle that set the timer
    // again would move the next tick from 900000 to 901000.
    clock.Advance(1000);

    registry.SetText("siteID", "after");
    registry.SetText("host", "after.example");
    c.setup(registry);
    journal.Clear();
    // Counts from before the failing cycle; the differences taken later leave out the good cycle's
    // open and close.
    const int opens_before = registry.Opens();
    const int closes_before = registry.Closes();

    // Both stay empty if nothing is thrown. Each row names an error class, so a cycle that wrongly
    // succeeds fails the comparison too.
    std::string error_class;
    std::string message;
    try {
      module.SendReport();
    } catch (const Exception& e) {
      error_class = e.ClassName();
      message = e.Message();
    }
    EXPECT_EQ(error_class, c.error_class);
    EXPECT_EQ(message, c.message);

    // False when the key is missing: nothing was opened, so no close is expected. The siteID and
    // the host then read as empty text, which leaves FSiteID empty and gives the client
    // DefaultReportHost.
    const bool key_open = registry.Opens() > opens_before;
    EXPECT_EQ(registry.Closes() - closes_before, key_open ? 1 : 0) << "closed exactly once";
    EXPECT_EQ(module.FSiteID, c.site_replaced ? (key_open ? "after" : "") : "before");
    EXPECT_EQ(client.Host(), c.host_replaced ? (key_open ? std::string("after.example")
                                                         : std::string(DefaultReportHost))
                                             : "before.example");
    // The good cycle left 15 here, yet 0 is expected in every row, even where siteID is the first
    // read to fail. FInterval thus does not tell the period in force after a failure;
    // Timer1.Interval() does.
    EXPECT_EQ(module.FInterval, 0);
    EXPECT_TRUE(module.Timer1.Enabled());
    EXPECT_EQ(module.Timer1.Interval(), 900000u);
    EXPECT_EQ(module.Timer1.NextTickMs(), 900000) << "the cadence is unchanged";
    EXPECT_FALSE(journal.Contains("Connect"));
    EXPECT_FALSE(journal.Contains("Get"));
  }
}

TEST_F(ReportCycleTest, IntervalOfZeroOrLessSendsNothingAndRereadsIn15Minutes) {
  // "$FFFFFFFF" is hexadecimal and converts to -1 in 32 bits, so it takes the same path as "-5".
  for (const char* text : {"0", "-5", "$FFFFFFFF"}) {
    SCOPED_TRACE(text);
    // The cycle before has a different period, so that 900000 is visibly set by this one.
    registry.SetText("siteID", "old");
    registry.SetText("host", "old.example");
    registry.SetText("interval", "1");
    module.SendReport();
    ASSERT_EQ(module.Timer1.Interval(), 60000u);

    registry.SetText("siteID", "new");
    registry.SetText("host", "new.example");
    registry.SetText("interval", text);
    journal.Clear();
    module.SendReport();

    EXPECT_TRUE(Requests().empty());
    // Requests() filters Disconnect out, so it is checked separately: a cycle that sends nothing
    // skips the closing step as well.
    EXPECT_FALSE(journal.Contains("Disconnect"));
    EXPECT_EQ(module.Timer1.Interval(), 900000u);
    // The fallback replaces the interval itself and not just the period: after "-5" the field
    // holds 15, and 15 times 60000 gives the 900000 above. The siteID and the host are still taken
    // over.
    EXPECT_EQ(module.FInterval, 15);
    EXPECT_EQ(module.FSiteID, "new");
    EXPECT_EQ(client.Host(), "new.example");
  }
}

TEST_F(ReportCycleTest, PeriodAndUrlFollowTheInterval) {
  struct Case {
    const char* text;
    std::uint32_t period_ms;
    std::string url;
  };
  // The URL carries the converted number, not the stored text, so "015", " 15", "+15" and "$F" all
  // report 15. The period stops growing at 35791 minutes, or 2147460000 ms, the last whole minute
  // within a signed 32-bit count of milliseconds (2147483647); 35792 minutes would need
  // 2147520000.
  const std::vector<Case> cases = {
      {"1", 60000, "/ip/auto.php?siteID=shop12&interval=1"},
      {"15", 900000, "/ip/auto.php?siteID=shop12&interval=15"},
      {"015", 900000, "/ip/auto.php?siteID=shop12&interval=15"},
      {" 15", 900000, "/ip/auto.php?siteID=shop12&interval=15"},
      {"+15", 900000, "/ip/auto.php?siteID=shop12&interval=15"},
      {"$F", 900000, "/ip/auto.php?siteID=shop12&interval=15"},
      {"35791", 2147460000, "/ip/auto.php?siteID=shop12&interval=35791"},
      // Longer intervals keep the longest period and report the interval as configured;
      // 71583 minutes would wrap to a 12.7-second period in 32 bits.
      {"35792", 2147460000, "/ip/auto.php?siteID=shop12&interval=35792"},
      {"71583", 2147460000, "/ip/auto.php?siteID=shop12&interval=71583"},
      {"2147483647", 2147460000, "/ip/auto.php?siteID=shop12&interval=2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    registry.SetText("interval", c.text);
    journal.Clear();
    module.SendReport();
    EXPECT_EQ(module.Timer1.Interval(), c.period_ms);
    EXPECT_THAT(Requests(), ElementsAre("Connect -1", "Get " + c.url));
  }
}

// The cycle composes the URL without encoding anything; the client is what makes it fit a
// request line.
TEST_F(ReportCycleTest, SiteIdentifierReachesTheClientUnchanged) {
  struct Case {
    const char* label;
    std::string site;
    std::string url;
  };
  // A siteID of "a&interval=1" puts a second interval parameter ahead of the configured one, and
  // "100%25" is neither decoded nor encoded again. In the 8-bit row each \xE9 ends where it should
  // because neither t nor a backslash is a hex digit; a letter from a to f in that place would be
  // read as part of the escape.
  const std::vector<Case> cases = {
      {"empty", "", "/ip/auto.php?siteID=&interval=15"},
      {"plain", "shop12", "/ip/auto.php?siteID=shop12&interval=15"},
      {"blank", "shop 12", "/ip/auto.php?siteID=shop 12&interval=15"},
      {"ampersand and equals", "a&interval=1", "/ip/auto.php?siteID=a&interval=1&interval=15"},
      {"percent", "100%25", "/ip/auto.php?siteID=100%25&interval=15"},
      {"hash", "x#y", "/ip/auto.php?siteID=x#y&interval=15"},
      {"backslash", "a\\b", "/ip/auto.php?siteID=a\\b&interval=15"},
      {"8-bit and control bytes", "\xE9t\xE9\t", "/ip/auto.php?siteID=\xE9t\xE9\t&interval=15"},
      {"unexpanded reference", "%COMPUTERNAME%",
       "/ip/auto.php?siteID=%COMPUTERNAME%&interval=15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    registry.SetText("siteID", c.site);
    journal.Clear();
    module.SendReport();
    EXPECT_THAT(Requests(), ElementsAre("Connect -1", "Get " + c.url));
  }
}

// A type known to this test alone, so the module can catch it only through a base class or a
// catch-all, not by name.
class ExchangeFailure : public Exception {
 public:
  using Exception::Exception;
};

TEST_F(ReportCycleTest, FailedExchangeIsDroppedAndStillDisconnects) {
  struct Case {
    const char* label;
    std::string failing_step;
    std::function<void()> raise;
    std::vector<std::string> calls;
  };
  // A refused connection leaves out the Get but not the Disconnect. The last row throws a type
  // that does not derive from Exception, so a handler for that class alone would let it out of the
  // cycle.
  const std::vector<Case> cases = {
      {"connection refused", "Connect", [] { throw ExchangeFailure("Socket Error # 10061"); },
       {"Connect -1", "Disconnect"}},
      {"answer not a success", "Get", [] { throw ExchangeFailure("HTTP/1.1 404 Not Found"); },
       {"Connect -1", "Get /ip/auto.php?siteID=shop12&interval=15", "Disconnect"}},
      {"standard library failure", "Get", [] { throw std::runtime_error("broken"); },
       {"Connect -1", "Get /ip/auto.php?siteID=shop12&interval=15", "Disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The fake client calls this after it has recorded the step, which is why the step that throws
    // still appears in the expected calls.
    client.during = [&](const std::string& step) {
      if (step == c.failing_step) c.raise();
    };
    journal.Clear();
    EXPECT_NO_THROW(module.SendReport());

    std::vector<std::string> after_close;
    bool closed = false;
    for (const std::string& e : journal.Entries()) {
      if (closed) after_close.push_back(e);
      // The flag is updated after the push, so the list starts with the entry that follows "close"
      // and leaves "close" itself out.
      closed = closed || e == "close";
    }
    EXPECT_THAT(after_close, ElementsAreArray(c.calls));
    EXPECT_FALSE(client.Connected());
    // The period was set before Connect, so a lost exchange does not affect when the next report
    // is due.
    EXPECT_EQ(module.Timer1.Interval(), 900000u);
  }
}

}  // namespace
}  // namespace venkoip::test
