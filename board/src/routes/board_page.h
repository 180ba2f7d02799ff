// The board's web page on the board listener: "/" (the list, a page at a time), "/sites/<site_key>" (one
// site) and the page's own script and style under /static/. Added to the listener's routes
// by BoardServer; the pages themselves are rendered by view/html_page.h.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "routes/board_http.h"
#include "view/paging.h"

namespace venkoip::board {

// `sources` must outlive the routes.
// `form_token` gives the anti-forgery token for a request's caller (empty: no action forms).
void RoutePages(std::vector<Route>& routes, const BoardSources& sources,
                std::function<std::string(const HttpRequest&)> form_token);

// Which page of the list a request asks for ("/" and /api/sites take the same parameters),
// or what is wrong with its parameters.
std::variant<PageQuery, std::string> PageQueryOf(const HttpRequest& req);

}  // namespace venkoip::board
