#pragma once
// The site page's pictures: report arrivals over a window of time as inline SVG, with the
// gaps beyond the grace drawn as outages. Pure functions over the report log.

#include <string>
#include <string_view>
#include <vector>

#include "sites/rules.h"
#include "store/store.h"

namespace venkoip::board {

// A stretch during which the site was overdue: from the instant it turned late (a report's
// time + its interval + the grace) to the next report, or to `now` when none came yet.
struct Outage {
  TimeMs from;
  TimeMs to;
  bool ongoing;  // no report since: `to` is the time the picture was taken
};

// Every outage in a report log (oldest first), in time order.
std::vector<Outage> Outages(const std::vector<LoggedReport>& reports, const Rules& rules, TimeMs now);

// An <svg> of the window [from, to]: one mark (class "report") per report inside it, one
// rectangle (class "outage", with its length as text and title) per outage overlapping it,
// and an axis labelled in time before `to`. `title` is plain text (escaped here); `id`
// names the picture for aria-labelledby and must be a plain token.
std::string TimelineSvg(const std::vector<LoggedReport>& reports, const std::vector<Outage>& outages,
                        TimeMs from, TimeMs to, std::string_view id, std::string_view title);

}  // namespace venkoip::board
