/*
 * Works out when a site was overdue from its report log and draws that as an SVG strip. BoardGaps
 * extracts the spans in which the board was not listening, Outages uses them to put off the moment
 * a site counts as late, and TimelineSvg draws both over a time window. Later elements cover
 * earlier ones in SVG, so the drawing order matters: track, outages, gaps, report marks, then the
 * axis and its labels.
 */
#include "view/svg_timeline.h"

#include <algorithm>
#include <cstdio>

#include "view/html_text.h"
#include "view/text.h"

namespace venkoip::board {

namespace {

// Units of the viewBox, not pixels. Without a label row the track runs from y 8 to 48 and the tick
// texts stand at y 66, four above the lower edge.
constexpr double kWidth = 1000;
constexpr double kTop = 8;
constexpr double kBottom = 48;
constexpr double kHeight = 70;
// "board not listening" at the style's 14px, in the picture's units, with a margin, and the
// row it is written in.
constexpr double kGapLabelWidth = 160;
constexpr double kGapLabelRow = 20;

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::vector<BoardGap> BoardGaps(const std::vector<Event>& board_events) {
  std::vector<BoardGap> gaps;
  for (const Event& event : board_events) {
    if (event.kind == EventKind::kBoard) gaps.push_back(BoardGap{event.previous_value, event.value});
  }
  // Outages goes through the gaps in this order, and one gap can push the late time into the next,
  // so they must be sorted by start.
  std::sort(gaps.begin(), gaps.end(),
            [](const BoardGap& a, const BoardGap& b) { return a.from < b.from; });
  return gaps;
}

// Each report is paired with the one after it, so the reports must come oldest first. An empty log
// gives no outages, whatever the time.
std::vector<Outage> Outages(const std::vector<LoggedReport>& reports, const Rules& rules, TimeMs now,
                            const std::vector<BoardGap>& gaps) {
  std::vector<Outage> outages;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const LoggedReport& report = reports[i];
    const std::int64_t interval = JudgedIntervalMs(rules, report.interval_min);
    const std::int64_t grace = GraceMs(rules, report.interval_min);
    const TimeMs expected = report.time + interval;
    TimeMs late_at = expected + grace;
    // The rules' Rearm: a site still up when the board stopped listening, whose next report
    // fell due before the board came back, is late no earlier than the return + I + G.
    for (const BoardGap& gap : gaps) {
      // With an interval of 5 min and a grace of 1 min, a report at 0 is due at 5 and late at 6. A
      // gap from 3 to 10 moves that to 10 + 5 + 1 = 16, and a second gap from 12 to 20 then moves
      // it on to 26. `expected` stays at 5 throughout.
      if (late_at > gap.from && expected <= gap.to) {
        late_at = std::max(late_at, gap.to + interval + grace);
      }
    }
    // The newest report has no successor, so it is measured against `now` and its outage is marked
    // ongoing. A next report exactly at late_at is still in time.
    const bool last = i + 1 == reports.size();
    const TimeMs next = last ? now : reports[i + 1].time;
    if (next > late_at) outages.push_back(Outage{late_at, next, last});
  }
  return outages;
}

// Expects from <= to, which std::clamp needs. The id becomes part of the title and desc ids that
// aria-labelledby refers to, so two timelines on one page need different ids.
std::string TimelineSvg(const std::vector<LoggedReport>& reports, const std::vector<Outage>& outages,
                        const std::vector<BoardGap>& gaps, TimeMs from, TimeMs to,
                        std::string_view id, std::string_view title) {
  // At least 1, so an empty window does not divide by zero.
  const double span = static_cast<double>(std::max<TimeMs>(to - from, 1));
  auto x = [&](TimeMs t) {
    return kWidth * static_cast<double>(std::clamp(t, from, to) - from) / span;
  };
  std::size_t shown_gaps = 0;
  // Adds 0 or 1 for each gap. The test matches the one that skips gaps in the drawing loop, so the
  // label row is there exactly when a gap is drawn.
  for (const BoardGap& gap : gaps) shown_gaps += gap.to >= from && gap.from <= to;
  // A picture with a gap of the board's gets a row above the track for its label, where it
  // covers neither the reports nor an outage's length, however narrow the mark.
  const double label_row = shown_gaps == 0 ? 0 : kGapLabelRow;
  const double top = kTop + label_row;
  const double bottom = kBottom + label_row;
  const double height = kHeight + label_row;
  const std::string token = HtmlEscape(id);
  std::string svg = "<svg class=\"timeline\" viewBox=\"0 0 " + Number(kWidth) + " " + Number(height) +
                    "\" role=\"img\" aria-labelledby=\"" + token + "-title " + token + "-desc\" data-from=\"" +
                    Rfc3339(from) + "\" data-to=\"" + Rfc3339(to) + "\">";
  std::size_t in_window = 0;
  for (const LoggedReport& report : reports) in_window += report.time >= from && report.time <= to;
  std::size_t shown_outages = 0;
  for (const Outage& outage : outages) shown_outages += outage.to >= from && outage.from <= to;
  svg += "<title id=\"" + token + "-title\">" + HtmlText(title) + "</title>";
  svg += "<desc id=\"" + token + "-desc\">" + std::to_string(in_window) +
         (in_window == 1 ? " report, " : " reports, ") + std::to_string(shown_outages) +
         (shown_outages == 1 ? " outage" : " outages") +
         (shown_gaps == 0 ? std::string()
                          : ", " + std::to_string(shown_gaps) +
                                (shown_gaps == 1 ? " span" : " spans") +
                                " the board was not listening") +
         "</desc>";
  svg += "<rect class=\"track\" x=\"0\" y=\"" + Number(top) + "\" width=\"" + Number(kWidth) +
         "\" height=\"" + Number(bottom - top) + "\"/>";

  for (const Outage& outage : outages) {
    if (outage.to < from || outage.from > to) continue;
    const double left = x(outage.from);
    // At least one unit wide, so a short outage in a long window still shows.
    const double width = std::max(x(outage.to) - left, 1.0);
    // The length is that of the whole outage, even where the window cuts off part of its
    // rectangle.
    const std::string length = DurationText(outage.to - outage.from);
    const std::string label = std::string(outage.ongoing ? "overdue for " : "outage of ") + length +
                              " from " + Rfc3339(outage.from) +
                              (outage.ongoing ? "" : " to " + Rfc3339(outage.to));
    svg += "<g class=\"outage\" data-from=\"" + Rfc3339(outage.from) + "\" data-to=\"" +
           Rfc3339(outage.to) + "\"><title>" + HtmlEscape(label) + "</title><rect x=\"" +
           Number(left) + "\" y=\"" + Number(top) + "\" width=\"" + Number(width) + "\" height=\"" +
           Number(bottom - top) + "\"/>";
    // A narrower rectangle has no room for the text; its length can still be read from the title.
    if (width >= 60) {
      svg += "<text x=\"" + Number(left + width / 2) + "\" y=\"" + Number((top + bottom) / 2 + 5) +
             "\" text-anchor=\"middle\">" + HtmlEscape(length) + "</text>";
    }
    svg += "</g>";
  }

  // Drawn over the outages: whatever the log says of that time, the board heard nothing.
  for (const BoardGap& gap : gaps) {
    if (gap.to < from || gap.from > to) continue;
    const double left = x(gap.from);
    const double width = std::max(x(gap.to) - left, 1.0);
    const std::string label = "board not listening for " + DurationText(gap.to - gap.from) +
                              " from " + Rfc3339(gap.from) + " to " + Rfc3339(gap.to);
    // With a label row of 20 the mark runs from y 22 to 68, starting 6 above the track's top at
    // 28, and the label's baseline is at 16.
    svg += "<g class=\"board-gap\" data-from=\"" + Rfc3339(gap.from) + "\" data-to=\"" +
           Rfc3339(gap.to) + "\"><title>" + HtmlEscape(label) + "</title><rect x=\"" +
           Number(left) + "\" y=\"" + Number(label_row + 2) + "\" width=\"" + Number(width) +
           "\" height=\"" + Number(bottom - label_row - 2) + "\"/>";
    // The mark rises out of the track to its label, centred above it and kept inside the
    // picture at its ends.
    double at = left + width / 2;
    const char* anchor = "middle";
    // Half the label is 80 units. A mark from 0 to 20 has its centre at 10, too near the left
    // edge, so the text starts at 0 instead; one from 950 to 1000 has its centre at 975, so the
    // text ends at 1000.
    if (at - kGapLabelWidth / 2 < 0) {
      at = std::max(left, 0.0);
      anchor = "start";
    } else if (at + kGapLabelWidth / 2 > kWidth) {
      at = std::min(left + width, kWidth);
      anchor = "end";
    }
    svg += "<text x=\"" + Number(at) + "\" y=\"" + Number(label_row - 4) + "\" text-anchor=\"" +
           anchor + "\">board not listening</text></g>";
  }

  // Drawn after the outages and gaps so that their rectangles do not hide the marks.
  for (const LoggedReport& report : reports) {
    if (report.time < from || report.time > to) continue;
    const std::string at = Number(x(report.time));
    svg += "<line class=\"report\" x1=\"" + at + "\" x2=\"" + at + "\" y1=\"" + Number(top + 4) +
           "\" y2=\"" + Number(bottom - 4) + "\"/>";
  }

  svg += "<line class=\"axis\" x1=\"0\" x2=\"" + Number(kWidth) + "\" y1=\"" + Number(bottom) +
         "\" y2=\"" + Number(bottom) + "\"/>";
  for (int i = 0; i <= 4; ++i) {
    const double at = kWidth * i / 4;
    // Five ticks, 250 units apart, each labelled with its distance back from `to`: for a 24-hour
    // window the tick at x 250 stands for 18 hours. The last one reads "now", which holds only if
    // the caller passes the present time as `to`.
    const TimeMs before = static_cast<TimeMs>(span * (4 - i) / 4);
    const char* anchor = i == 0 ? "start" : i == 4 ? "end" : "middle";
    svg += "<text class=\"tick\" x=\"" + Number(at) + "\" y=\"" + Number(height - 4) +
           "\" text-anchor=\"" + anchor + "\">" +
           (i == 4 ? std::string("now") : DurationText(before) + " ago") + "</text>";
  }
  return svg + "</svg>";
}

}  // namespace venkoip::board
