/*
 * Writes the board's metrics in the Prometheus text format, appending to a single string. Each
 * metric family is one Header followed at once by its samples, since the format wants a family's
 * lines kept together. Site figures are read from the snapshot's table, the rest from the counters
 * passed in. The DNS families appear only when the counters carry a DNS part.
 */
#include "view/metrics.h"

#include <charconv>

#include "view/text.h"

namespace venkoip::board {

namespace {

// Called once per family, before its first sample. The help text is copied unescaped, so it must
// hold no line break or backslash.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One hook's sample: its kind and its own name, so that two hooks of a kind are two series.
void HookSample(std::string& out, const char* name, const DeliveryCounters& d, std::uint64_t number) {
  out += name;
  out += "{sink=\"" + PrometheusLabelValue(d.sink) + "\",hook=\"" + PrometheusLabelValue(d.hook) + "\"} ";
  out += std::to_string(number);
  out += '\n';
}

// An empty label leaves out the braces and ignores value. The label name is copied as it is and
// only its value is escaped, so "state" with "up" and 3 gives name{state="up"} 3. Numbers are
// whole here; fractions are written through Number instead.
void Sample(std::string& out, const char* name, std::string_view label, std::string_view value,
            std::uint64_t number) {
  out += name;
  if (!label.empty()) {
    out += '{';
    out += label;
    out += "=\"";
    out += PrometheusLabelValue(value);
    out += "\"}";
  }
  out += ' ';
  out += std::to_string(number);
  out += '\n';
}

// The shortest fixed-point text that reads back as the same double: "0.0005", neither
// "5e-04" nor "0.00050000000000000001", as bucket bounds are conventionally written.
std::string Number(double value) {
  // The values passed must fit 64 characters in fixed notation. The bucket bounds do, and so does
  // the latency sum, which comes from 64-bit nanoseconds and stays below about 1.9e10 seconds.
  // to_chars adds no terminating zero, so the end is taken from result.ptr.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

}  // namespace

std::string MetricsText(const Snapshot& snapshot, const Counters& counters) {
  std::string out;

  const SiteTable& table = *snapshot.table;
  Header(out, "venkoip_board_sites", "gauge", "Sites known to the board, by state.");
  // Every state gets a sample, even at zero, so no series disappears when its last site changes
  // state.
  for (State state : {State::kUp, State::kLate, State::kDown}) {
    Sample(out, "venkoip_board_sites", "state", StateName(state),
           table.count(state));
  }

  Header(out, "venkoip_board_sites_in_conflict", "gauge",
         "Sites with two or more senders reporting under their identifier.");
  Sample(out, "venkoip_board_sites_in_conflict", "", "", table.in_conflict());

  Header(out, "venkoip_board_reports_total", "counter", "Reports accepted and stored.");
  Sample(out, "venkoip_board_reports_total", "", "", counters.reports);

  Header(out, "venkoip_board_reports_rejected_total", "counter", "Reports refused, by reason.");
  // A reason not in the map has no series; with an empty map the header stands alone.
  for (const auto& [reason, count] : counters.rejected) {
    Sample(out, "venkoip_board_reports_rejected_total", "reason", reason, count);
  }

  Header(out, "venkoip_board_requests_refused_total", "counter",
         "Requests to the board listener refused, by reason (host: a Host name it does not "
         "answer for; credentials: none or wrong).");
  for (const auto& [reason, count] : counters.board_refused) {
    Sample(out, "venkoip_board_requests_refused_total", "reason", reason, count);
  }

  Header(out, "venkoip_board_events_delivered_total", "counter", "Events accepted by a hook.");
  // The hooks are walked once for each of the three families instead of once in all, because
  // writing a hook's three numbers together would mix the families' lines.
  for (const DeliveryCounters& d : counters.deliveries) {
    HookSample(out, "venkoip_board_events_delivered_total", d, d.delivered);
  }
  Header(out, "venkoip_board_events_failed_total", "counter",
         "Delivery attempts a hook did not accept (each event is tried again).");
  for (const DeliveryCounters& d : counters.deliveries) {
    HookSample(out, "venkoip_board_events_failed_total", d, d.failed);
  }
  Header(out, "venkoip_board_events_pending", "gauge",
         "Events in the outbox that a hook has not taken yet.");
  for (const DeliveryCounters& d : counters.deliveries) {
    HookSample(out, "venkoip_board_events_pending", d, d.pending);
  }

  // The header names the bare family, while its samples add the suffixes _bucket, _sum and _count
  // that the histogram type prescribes.
  const char* commit = "venkoip_board_store_commit_seconds";
  Header(out, commit, "histogram", "Time to commit one group of reports to the store.");
  const LatencyHistogram::Values& latency = counters.commit_latency;
  // The histogram keeps separate counts per bucket, but an "le" sample counts everything up to its
  // bound. Buckets of 2, 3 and 0 are thus written as 2, 5 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < latency.buckets.size(); ++i) {
    cumulative += latency.buckets[i];
    // There is one more bucket than there are bounds. The last index has no entry in kBounds and
    // must be written as +Inf; its running total equals the count below when the values come from
    // Read, which adds up the same buckets.
    const std::string bound =
        i < LatencyHistogram::kBounds.size() ? Number(LatencyHistogram::kBounds[i]) : "+Inf";
    Sample(out, "venkoip_board_store_commit_seconds_bucket", "le", bound, cumulative);
  }
  // Written by hand because the sum is a fraction and Sample takes whole numbers.
  out += "venkoip_board_store_commit_seconds_sum " + Number(latency.sum_seconds) + "\n";
  Sample(out, "venkoip_board_store_commit_seconds_count", "", "", latency.count);

  Header(out, "venkoip_board_store_conflicts_total", "counter",
         "Commits refused because another board sharing the store had changed one of their "
         "sites first (each judged again from the stored sites).");
  Sample(out, "venkoip_board_store_conflicts_total", "", "", counters.store_conflicts);

  Header(out, "venkoip_board_judging", "gauge",
         "1 while this board judges the sites' deadlines as they come due; 0 while another "
         "board sharing the store does (this one judges them only when they are left overdue).");
  Sample(out, "venkoip_board_judging", "", "", counters.judging ? 1 : 0);

  if (counters.dns) {
    const DnsCounters& dns = *counters.dns;
    Header(out, "venkoip_board_dns_updates_total", "counter",
           "DNS update messages the zone's primary took (NOERROR, signed by the key).");
    Sample(out, "venkoip_board_dns_updates_total", "zone", dns.zone, dns.updates);
    Header(out, "venkoip_board_dns_names_total", "counter", "Names set by the updates taken.");
    Sample(out, "venkoip_board_dns_names_total", "zone", dns.zone, dns.names);
    Header(out, "venkoip_board_dns_failures_total", "counter",
           "DNS update messages not taken, by what came back: the server's rcode, UNSIGNED "
           "(an answer not signed by the key), TIMEOUT, NETWORK or INVALID (each is tried again).");
    // One series for each code seen so far, in the map's sorted order. These samples carry the
    // code but not the zone.
    for (const auto& [rcode, count] : dns.failures) {
      Sample(out, "venkoip_board_dns_failures_total", "rcode", rcode, count);
    }
    Header(out, "venkoip_board_dns_pending", "gauge",
           "Sites queued for their names to be brought up to date.");
    Sample(out, "venkoip_board_dns_pending", "", "", dns.pending);
    Header(out, "venkoip_board_dns_unpublishable_sites", "gauge",
           "Sites not published because their identifier is no host name label.");
    Sample(out, "venkoip_board_dns_unpublishable_sites", "", "", dns.unpublishable);
  }
  return out;
}

}  // namespace venkoip::board
