#include "routes/board_page.h"

#include <string>
#include <variant>

#include "view/html_page.h"
#include "view/paging.h"
#include "view/snapshot.h"
#include "view/text.h"
#include "view/web_assets.h"

namespace venkoip::board {

std::variant<PageQuery, std::string> PageQueryOf(const HttpRequest& req) {
  return ParsePageQuery([&req](std::string_view name) -> std::optional<std::string> {
    if (!req.HasParam(name)) return std::nullopt;
    return req.Param(name);
  });
}

namespace {

constexpr std::string_view kSitePrefix = "/sites/";
constexpr std::size_t kReportLogLimit = 10000;
constexpr std::size_t kEventLimit = 1000;

// Nothing but the page's own files: no inline script or style, no other origin. Identifiers
// are escaped by the renderers; this is the second line of defence.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

void SetPage(HttpResponse& res, const std::string& html) {
  res.SetHeader("Content-Security-Policy", kPolicy);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("Cache-Control", "no-store");
  res.Set(html, "text/html; charset=utf-8");
}

// "/": every site, filtered by the q parameter.
void SitesPageRoute(const BoardSources& src, const HttpRequest& req, HttpResponse& res) {
  std::variant<PageQuery, std::string> query = PageQueryOf(req);
  // A hand-edited address that says nothing sensible: the first page.
  if (std::holds_alternative<std::string>(query)) query = PageQuery{};
  const Snapshot snapshot = TakeSnapshot(src.registry, src.clock.NowMs());
  const PageQuery& page_query = std::get<PageQuery>(query);
  SetPage(res, SitesPage(snapshot, SelectPage(snapshot, page_query), page_query));
}

// "/sites/<site_key>": one site, with the action forms for a caller who may act.
void SitePageRoute(const BoardSources& src,
                   const std::function<std::string(const HttpRequest&)>& form_token,
                   const HttpRequest& req, HttpResponse& res) {
  // The key as sent, as for /api/sites/<site_key>: a key may hold %2F.
  const std::string_view key = std::string_view(req.path).substr(kSitePrefix.size());
  std::optional<std::string> id = DecodeSiteKey(key);
  std::optional<Site> site = id ? src.registry.Find(*id) : std::nullopt;
  if (!site) {
    res.status = 404;
    SetPage(res, NotFoundPage());
    return;
  }
  const TimeMs now = src.clock.NowMs();
  SiteDetail detail{now, src.registry.rules(), *site,
                    src.store.Reports(*id, now - src.keep_ms, kReportLogLimit),
                    src.store.Events(*id, kEventLimit),
                    src.store.Events(std::string(), kEventLimit), form_token(req)};
  detail.dns = SiteDnsOf(src, *site);
  SetPage(res, SitePage(detail));
}

void AssetRoute(const WebAsset& asset, HttpResponse& res) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Cache-Control", "no-cache");
  res.Set(std::string(asset.body), std::string(asset.content_type) + "; charset=utf-8");
}

}  // namespace

void RoutePages(std::vector<Route>& routes, const BoardSources& sources,
                std::function<std::string(const HttpRequest&)> form_token) {
  const BoardSources* src = &sources;
  routes.push_back({"GET", "/", false, [src](const HttpRequest& req, HttpResponse& res) {
                      SitesPageRoute(*src, req, res);
                    }});
  routes.push_back({"GET", std::string(kSitePrefix), true,
                    [src, form_token](const HttpRequest& req, HttpResponse& res) {
                      SitePageRoute(*src, form_token, req, res);
                    }});
  for (const WebAsset& asset : WebAssets()) {
    routes.push_back({"GET", std::string(asset.path), false,
                      [&asset](const HttpRequest&, HttpResponse& res) { AssetRoute(asset, res); }});
  }
}

}  // namespace venkoip::board
