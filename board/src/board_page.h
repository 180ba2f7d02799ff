// The board's web page on the board listener: "/" (every site), "/sites/<site_key>" (one
// site) and the page's own script and style under /static/. Added to the listener's routes
// by BoardServer; the pages themselves are rendered by view/html_page.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board_http.h"

namespace venkoip::board {

// `sources` must outlive the routes.
// `form_token` gives the anti-forgery token for a request's caller (empty: no action forms).
void RoutePages(std::vector<Route>& routes, const BoardSources& sources,
                std::function<std::string(const HttpRequest&)> form_token);

}  // namespace venkoip::board
