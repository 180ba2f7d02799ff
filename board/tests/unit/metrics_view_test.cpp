// The Prometheus text: every family, label escaping, and the commit-latency histogram.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "view/metrics.h"

namespace venkoip::board {
namespace {

// No time reaches the metrics text, so this merely gives the snapshot a clock and the sites
// plausible reports.
constexpr TimeMs kT0 = 1'765'432'100'000;

// A `conflict_since` of 0 means no conflict. The address is not set because the metrics carry
// totals and no details of single sites.
Site At(const std::string& id, TimeMs last_report, TimeMs conflict_since = 0) {
  Site site;
  site.id = id;
  site.last_report = last_report;
  site.interval_min = 1;
  site.conflict_since = conflict_since;
  return site;
}

// The text is compared as a whole, so the order of the families, their help lines, the order of
// label values and the number format are all pinned. Adding or rewording a metric means changing
// the expected text too.
TEST(MetricsText, EveryFamilyWithEscapedLabels) {
  // The states the writer committed: one late, one down; one in conflict.
  Site late = At("b", kT0 - 130'000);
  // States are set by hand because the gauges count the stored state; the age of the last report
  // alone would not make the site late here.
  late.state = State::kLate;
  Site down = At("c", kT0 - 200'000);
  down.state = State::kDown;
  // Site "d" counts twice, as one of the two sites that are up ("a" and "d") and as the one in
  // conflict. A conflict is not a state of its own.
  const Snapshot snapshot{kT0, Rules{}, {At("a", kT0), late, down, At("d", kT0 - 10, kT0 - 20)}};
  Counters counters;
  counters.reports = 42;
  // The second reason needs each kind of label escaping: the quote, the backslash and the newline
  // gain a backslash, and the invalid byte becomes the three bytes EF BF BD of U+FFFD.
  counters.rejected = {{"bad_interval", 3}, {std::string("odd\"\\\n\xFF"), 1}};
  // A dead webhook: nothing delivered, a backlog waiting in the outbox; a second webhook is
  // a series of its own.
  counters.deliveries = {{"command", "command-0a1b2c3d", 5, 1, 2},
                         {"webhook", "webhook-11111111", 0, 9, 1500},
                         {"webhook", "webhook-22222222", 3, 0, 0}};
  LatencyHistogram latency;
  // One value falls in the first bucket, one in the middle and one beyond the last bound. Buckets
  // are cumulative: 0.0004 counts from le="0.0005" on, 0.003 first joins at le="0.005", and 7.0 is
  // found in +Inf alone. The counts therefore read 1, 1, 1, 2 and so on up to 3, and the sum is
  // 7.0034.
  for (double seconds : {0.0004, 0.003, 7.0}) latency.Observe(seconds);
  counters.commit_latency = latency.Read();
  // These refusals form a family apart from the rejected reports above, although both are labelled
  // by reason.
  counters.board_refused = {{"credentials", 4}, {"host", 2}};
  counters.store_conflicts = 6;
  // Prints as 0: the gauge is always written as a number, so a board that is standing by can be
  // told from one that is gone.
  counters.judging = false;

  const std::string text = MetricsText(snapshot, counters);
  // The deliveries' three numbers are delivered, failed and pending, in that order: 5, 1, 2 for
  // the command. Each family lists its samples for all hooks together, as the format requires, so
  // one hook's numbers are spread over three families.
  EXPECT_EQ(text,
            "# HELP venkoip_board_sites Sites known to the board, by state.\n"
            "# TYPE venkoip_board_sites gauge\n"
            "venkoip_board_sites{state=\"up\"} 2\n"
            "venkoip_board_sites{state=\"late\"} 1\n"
            "venkoip_board_sites{state=\"down\"} 1\n"
            "# HELP venkoip_board_sites_in_conflict Sites with two or more senders reporting "
            "under their identifier.\n"
            "# TYPE venkoip_board_sites_in_conflict gauge\n"
            "venkoip_board_sites_in_conflict 1\n"
            "# HELP venkoip_board_reports_total Reports accepted and stored.\n"
            "# TYPE venkoip_board_reports_total counter\n"
            "venkoip_board_reports_total 42\n"
            "# HELP venkoip_board_reports_rejected_total Reports refused, by reason.\n"
            "# TYPE venkoip_board_reports_rejected_total counter\n"
            "venkoip_board_reports_rejected_total{reason=\"bad_interval\"} 3\n"
            "venkoip_board_reports_rejected_total{reason=\"odd\\\"\\\\\\n\xEF\xBF\xBD\"} 1\n"
            "# HELP venkoip_board_requests_refused_total Requests to the board listener refused, "
            "by reason (host: a Host name it does not answer for; credentials: none or wrong).\n"
            "# TYPE venkoip_board_requests_refused_total counter\n"
            "venkoip_board_requests_refused_total{reason=\"credentials\"} 4\n"
            "venkoip_board_requests_refused_total{reason=\"host\"} 2\n"
            "# HELP venkoip_board_events_delivered_total Events accepted by a hook.\n"
            "# TYPE venkoip_board_events_delivered_total counter\n"
            "venkoip_board_events_delivered_total{sink=\"command\",hook=\"command-0a1b2c3d\"} 5\n"
            "venkoip_board_events_delivered_total{sink=\"webhook\",hook=\"webhook-11111111\"} 0\n"
            "venkoip_board_events_delivered_total{sink=\"webhook\",hook=\"webhook-22222222\"} 3\n"
            "# HELP venkoip_board_events_failed_total Delivery attempts a hook did not accept "
            "(each event is tried again).\n"
            "# TYPE venkoip_board_events_failed_total counter\n"
            "venkoip_board_events_failed_total{sink=\"command\",hook=\"command-0a1b2c3d\"} 1\n"
            "venkoip_board_events_failed_total{sink=\"webhook\",hook=\"webhook-11111111\"} 9\n"
            "venkoip_board_events_failed_total{sink=\"webhook\",hook=\"webhook-22222222\"} 0\n"
            "# HELP venkoip_board_events_pending Events in the outbox that a hook has not taken "
            "yet.\n"
            "# TYPE venkoip_board_events_pending gauge\n"
            "venkoip_board_events_pending{sink=\"command\",hook=\"command-0a1b2c3d\"} 2\n"
            "venkoip_board_events_pending{sink=\"webhook\",hook=\"webhook-11111111\"} 1500\n"
            "venkoip_board_events_pending{sink=\"webhook\",hook=\"webhook-22222222\"} 0\n"
            "# HELP venkoip_board_store_commit_seconds Time to commit one group of reports to "
            "the store.\n"
            "# TYPE venkoip_board_store_commit_seconds histogram\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.0005\"} 1\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.001\"} 1\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.0025\"} 1\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.005\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.01\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.025\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.05\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.1\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.25\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"0.5\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"1\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"2.5\"} 2\n"
            "venkoip_board_store_commit_seconds_bucket{le=\"+Inf\"} 3\n"
            "venkoip_board_store_commit_seconds_sum 7.0034\n"
            "venkoip_board_store_commit_seconds_count 3\n"
            "# HELP venkoip_board_store_conflicts_total Commits refused because another board "
            "sharing the store had changed one of their sites first (each judged again from the "
            "stored sites).\n"
            "# TYPE venkoip_board_store_conflicts_total counter\n"
            "venkoip_board_store_conflicts_total 6\n"
            "# HELP venkoip_board_judging 1 while this board judges the sites' deadlines as "
            "they come due; 0 while another board sharing the store does (this one judges them "
            "only when they are left overdue).\n"
            "# TYPE venkoip_board_judging gauge\n"
            "venkoip_board_judging 0\n");

  // Whatever a label holds, every line stays one line of the format's grammar.
  const std::regex comment(R"(# (HELP|TYPE) [a-z_]+ .+)");
  // Inside quotes a character is either neither quote, backslash nor newline, or a backslash
  // followed by one of those escapes. A label left unescaped therefore does not match. The value
  // allows exponents but not NaN or infinity; the +Inf bound passes because it is a label.
  const std::regex sample(
      R"([a-z_]+(\{[a-z_]+="([^"\\\n]|\\["\\n])*"(,[a-z_]+="([^"\\\n]|\\["\\n])*")*\})? [0-9.e+-]+)");
  // Splitting at newlines is what exposes a raw one in a label: it would leave two fragments, and
  // neither would fit the grammar.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // `regex_match` has to cover the full line, so stray text after a value fails as well.
    EXPECT_TRUE(std::regex_match(line, comment) || std::regex_match(line, sample)) << line;
  }
}

// A series that appears only with its first event has no earlier zero to compare with, so states
// and totals are written from the start. Without hooks there is no label set to print, so the
// pending family is checked by its header.
TEST(MetricsText, AnEmptyBoardStillShowsEveryState) {
  const std::string text = MetricsText(Snapshot{kT0, Rules{}, std::vector<Site>{}}, Counters{});
  // The newline closing each sample matters in a substring search: without it, " 0" would also be
  // found at the start of a longer number.
  for (const char* line : {"venkoip_board_sites{state=\"up\"} 0\n",
                           "venkoip_board_sites{state=\"late\"} 0\n",
                           "venkoip_board_sites{state=\"down\"} 0\n",
                           "venkoip_board_sites_in_conflict 0\n",
                           "venkoip_board_reports_total 0\n",
                           "# TYPE venkoip_board_events_pending gauge\n",
                           "venkoip_board_store_commit_seconds_count 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace venkoip::board
