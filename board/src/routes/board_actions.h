// The operator's actions on the running board, on the board listener (admin only):
//   POST /api/sites/<site_key>/forget
//   POST /api/sites/<site_key>/silence     until (RFC 3339, or YYYY-MM-DDTHH:MM[:SS] in UTC),
//                                          reason
//   POST /api/sites/<site_key>/unsilence
//   POST /api/forget                       silent_days=N and/or pattern=GLOB
// A body is JSON (an object with those fields; the answer is JSON) or a form from the board's
// own page (with its anti-forgery token; the answer sends the browser back to the page). The
// cross-site rule is in access/forgery.h. Each action is queued to the writer and answered
// once committed, or 503 when that takes longer than a bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "access/forgery.h"
#include "routes/board_http.h"

namespace venkoip::board {

// "2026-12-14T06:00:00Z", "2026-12-14T06:00:00.250Z", "2026-12-14T06:00" (a form's
// datetime-local, taken as UTC), "...+01:00": the instant, or nothing.
std::optional<TimeMs> ParseUtcTime(std::string_view text);

// Adds the routes above; `board`, `sources` and `tokens` must outlive them.
void RouteActions(std::vector<Route>& routes, BoardServer& board, BoardSources& sources,
                  const FormTokens& tokens, bool tls);

}  // namespace venkoip::board
