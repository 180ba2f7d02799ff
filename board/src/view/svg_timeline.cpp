#include "view/svg_timeline.h"

#include <algorithm>
#include <cstdio>

#include "view/html_text.h"
#include "view/text.h"

namespace venkoip::board {

namespace {

constexpr double kWidth = 1000;
constexpr double kTop = 8;
constexpr double kBottom = 48;
constexpr double kHeight = 70;

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::vector<Outage> Outages(const std::vector<LoggedReport>& reports, const Rules& rules, TimeMs now) {
  std::vector<Outage> outages;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const LoggedReport& report = reports[i];
    const TimeMs late_at = report.time + IntervalMs(report.interval_min) +
                           GraceMs(rules, report.interval_min);
    const bool last = i + 1 == reports.size();
    const TimeMs next = last ? now : reports[i + 1].time;
    if (next > late_at) outages.push_back(Outage{late_at, next, last});
  }
  return outages;
}

std::string TimelineSvg(const std::vector<LoggedReport>& reports, const std::vector<Outage>& outages,
                        TimeMs from, TimeMs to, std::string_view id, std::string_view title) {
  const double span = static_cast<double>(std::max<TimeMs>(to - from, 1));
  auto x = [&](TimeMs t) {
    return kWidth * static_cast<double>(std::clamp(t, from, to) - from) / span;
  };
  const std::string token = HtmlEscape(id);
  std::string svg = "<svg class=\"timeline\" viewBox=\"0 0 " + Number(kWidth) + " " + Number(kHeight) +
                    "\" role=\"img\" aria-labelledby=\"" + token + "-title " + token + "-desc\" data-from=\"" +
                    Rfc3339(from) + "\" data-to=\"" + Rfc3339(to) + "\">";
  std::size_t in_window = 0;
  for (const LoggedReport& report : reports) in_window += report.time >= from && report.time <= to;
  std::size_t shown_outages = 0;
  for (const Outage& outage : outages) shown_outages += outage.to >= from && outage.from <= to;
  svg += "<title id=\"" + token + "-title\">" + HtmlText(title) + "</title>";
  svg += "<desc id=\"" + token + "-desc\">" + std::to_string(in_window) +
         (in_window == 1 ? " report, " : " reports, ") + std::to_string(shown_outages) +
         (shown_outages == 1 ? " outage" : " outages") + "</desc>";
  svg += "<rect class=\"track\" x=\"0\" y=\"" + Number(kTop) + "\" width=\"" + Number(kWidth) +
         "\" height=\"" + Number(kBottom - kTop) + "\"/>";

  for (const Outage& outage : outages) {
    if (outage.to < from || outage.from > to) continue;
    const double left = x(outage.from);
    const double width = std::max(x(outage.to) - left, 1.0);
    const std::string length = DurationText(outage.to - outage.from);
    const std::string label = std::string(outage.ongoing ? "overdue for " : "outage of ") + length +
                              " from " + Rfc3339(outage.from) +
                              (outage.ongoing ? "" : " to " + Rfc3339(outage.to));
    svg += "<g class=\"outage\" data-from=\"" + Rfc3339(outage.from) + "\" data-to=\"" +
           Rfc3339(outage.to) + "\"><title>" + HtmlEscape(label) + "</title><rect x=\"" +
           Number(left) + "\" y=\"" + Number(kTop) + "\" width=\"" + Number(width) + "\" height=\"" +
           Number(kBottom - kTop) + "\"/>";
    if (width >= 60) {
      svg += "<text x=\"" + Number(left + width / 2) + "\" y=\"" + Number((kTop + kBottom) / 2 + 5) +
             "\" text-anchor=\"middle\">" + HtmlEscape(length) + "</text>";
    }
    svg += "</g>";
  }

  for (const LoggedReport& report : reports) {
    if (report.time < from || report.time > to) continue;
    const std::string at = Number(x(report.time));
    svg += "<line class=\"report\" x1=\"" + at + "\" x2=\"" + at + "\" y1=\"" + Number(kTop + 4) +
           "\" y2=\"" + Number(kBottom - 4) + "\"/>";
  }

  svg += "<line class=\"axis\" x1=\"0\" x2=\"" + Number(kWidth) + "\" y1=\"" + Number(kBottom) +
         "\" y2=\"" + Number(kBottom) + "\"/>";
  for (int i = 0; i <= 4; ++i) {
    const double at = kWidth * i / 4;
    const TimeMs before = static_cast<TimeMs>(span * (4 - i) / 4);
    const char* anchor = i == 0 ? "start" : i == 4 ? "end" : "middle";
    svg += "<text class=\"tick\" x=\"" + Number(at) + "\" y=\"" + Number(kHeight - 4) +
           "\" text-anchor=\"" + anchor + "\">" +
           (i == 4 ? std::string("now") : DurationText(before) + " ago") + "</text>";
  }
  return svg + "</svg>";
}

}  // namespace venkoip::board
