#pragma once
// The site page's pictures: report arrivals over a window of time as inline SVG, with the
// gaps beyond the grace drawn as outages and the spans the board was not listening drawn as
// marks of their own. Pure functions over the report log and the board's events.

#include <string>
#include <string_view>
#include <vector>

#include "sites/rules.h"
#include "store/store.h"

namespace venkoip::board {

// A span in which no board was listening (a "board" event: from its previous_value to its
// value). Nothing is known of a site in it: a report sent then reached nobody.
struct BoardGap {
  TimeMs from;
  TimeMs to;
};

// The gaps among the board's own events (other kinds ignored), in time order.
std::vector<BoardGap> BoardGaps(const std::vector<Event>& board_events);

// A stretch during which the site was overdue: from the instant it turned late (a report's
// time + its judged interval + the grace) to the next report, or to `now` when none came yet.
// As the rules do, a site whose next report fell due while the board was not listening is
// given one whole interval and the grace from the board's return before it counts as late.
struct Outage {
  TimeMs from;
  TimeMs to;
  bool ongoing;  // no report since: `to` is the time the picture was taken
};

// Every outage in a report log (oldest first), in time order; `gaps` in time order.
std::vector<Outage> Outages(const std::vector<LoggedReport>& reports, const Rules& rules, TimeMs now,
                            const std::vector<BoardGap>& gaps = {});

// An <svg> of the window [from, to]: one mark (class "report") per report inside it, one
// rectangle (class "outage", with its length as text and title) per outage overlapping it,
// one band (class "board-gap", labelled "board not listening") per gap overlapping it, and an
// axis labelled in time before `to`. `title` is plain text (escaped here); `id` names the
// picture for aria-labelledby and must be a plain token.
std::string TimelineSvg(const std::vector<LoggedReport>& reports, const std::vector<Outage>& outages,
                        const std::vector<BoardGap>& gaps, TimeMs from, TimeMs to,
                        std::string_view id, std::string_view title);

}  // namespace venkoip::board
