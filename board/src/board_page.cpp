/*
 * Registers the routes that answer a browser with HTML and the static files it needs. The site
 * list and a site's page are built from the sources at request time, rendered, and sent through
 * SetPage so that they carry the same headers. The static files bypass it and set lighter headers
 * of their own. Handlers refer to the sources and assets without copying them, so both must live
 * as long as the routes.
 */
#include "board_page.h"

#include <string>

#include "view/html_page.h"
#include "view/snapshot.h"
#include "view/text.h"
#include "view/web_assets.h"

namespace venkoip::board {

namespace {

constexpr std::string_view kSitePrefix = "/sites/";
constexpr std::size_t kReportLogLimit = 10000;
constexpr std::size_t kEventLimit = 1000;

// Nothing but the page's own files: no inline script or style, no other origin. Identifiers
// are escaped by the renderers; this is the second line of defence.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Pages show live state and may hold a caller's form token, so no-store keeps them out of caches;
// the 404 page takes this path as well.
void SetPage(httplib::Response& res, const std::string& html) {
  res.set_header("Content-Security-Policy", kPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

void RoutePages(httplib::Server& server, const BoardSources& sources,
                std::function<std::string(const httplib::Request&)> form_token) {
  const BoardSources* src = &sources;

  server.Get("/", [src](const httplib::Request& req, httplib::Response& res) {
    SetPage(res, SitesPage(TakeSnapshot(src->registry, src->clock.NowMs()),
                           req.get_param_value("q")));
  });

  server.Get("/sites/.+", [src, form_token](const httplib::Request& req, httplib::Response& res) {
    // The key as sent in the target, as for /api/sites/<site_key>: a key may hold %2F.
    std::string_view key = req.target;
    // The key is cut out before the prefix is checked: for /sites/a%2Fb?x=1, 7 characters go, then
    // the query, leaving a%2Fb. A target without the raw prefix ends as 404 below, whatever key it
    // gave.
    key.remove_prefix(std::min(key.size(), kSitePrefix.size()));
    key = key.substr(0, key.find('?'));
    std::optional<std::string> id = DecodeSiteKey(key);
    std::optional<Site> site = id ? src->registry.Find(*id) : std::nullopt;
    if (!req.target.starts_with(kSitePrefix) || !site) {
      res.status = 404;
      SetPage(res, NotFoundPage());
      return;
    }
    const TimeMs now = src->clock.NowMs();
    SiteDetail detail{now, src->registry.rules(), *site,
                      src->store.Reports(*id, now - src->keep_ms, kReportLogLimit),
                      src->store.Events(*id, kEventLimit),
                      src->store.Events(std::string(), kEventLimit), form_token(req)};
    SetPage(res, SitePage(detail));
  });

  for (const WebAsset& asset : WebAssets()) {
    server.Get(std::string(asset.path), [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      // Unlike the pages' no-store, no-cache lets the browser keep a copy but makes it ask again
      // before using it.
      res.set_header("Cache-Control", "no-cache");
      res.set_content(asset.body.data(), asset.body.size(),
                      std::string(asset.content_type) + "; charset=utf-8");
    });
  }
}

}  // namespace venkoip::board
