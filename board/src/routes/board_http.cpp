/*
 * Answers HTTP requests on the board's listener. The constructor builds the routing table once and
 * gives the HTTP server a callback into Handle, which puts a request through the gate and then to
 * the first route that fits. The handlers here take what they show from sources_ (registry, store,
 * writer, counters, publisher) and write JSON or metrics text. The gate's two refusal counters are
 * the only members that change per request in this code, and Metrics reports them.
 */
#include "routes/board_http.h"

#include "dns/site_label.h"

#include "routes/board_actions.h"
#include "routes/board_page.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "view/json.h"
#include "view/metrics.h"
#include "view/paging.h"
#include "view/snapshot.h"
#include "view/text.h"

namespace venkoip::board {

namespace {

constexpr std::string_view kSitePrefix = "/api/sites/";
// Applies on top of the keep_ms window: a site's detail shows the reports inside that window, but
// never more than this many.
constexpr std::size_t kReportLogLimit = 10000;
constexpr std::size_t kEventLimit = 1000;

// What every refused request gets: the reason, and nothing of the board.
constexpr const char* kWrongHost = "This board does not answer for that Host name.\n";
constexpr const char* kNoCredentials = "This board needs a user's password or a token.\n";
constexpr const char* kTooManyFailures =
    "Too many wrong passwords from this address lately; try again after Retry-After seconds.\n";
constexpr const char* kChecksBusy = "The board is busy checking passwords; try again.\n";

// TLS is set only when the configuration has a tls part, the same condition that sets tls_ in the
// constructor, so the origin check of the actions judges by the scheme really served.
HttpServerOptions ServerOptions(const std::optional<WebConfig>& config) {
  HttpServerOptions options;
  if (config && config->tls) options.tls = TlsCertificate{config->tls->cert_file, config->tls->key_file};
  return options;
}

// HEAD is compared as GET, so GET routes need no second entry. An `under` route needs at least one
// character after its path: "/api/sites/" alone does not match the route of that name,
// "/api/sites/x" does.
bool Matches(const Route& route, const HttpRequest& req) {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  if (route.method != method) return false;
  if (!route.under) return req.path == route.path;
  return req.path.size() > route.path.size() && req.path.starts_with(route.path);
}

}  // namespace

void NotFound(HttpResponse& res) { res.status = 404; }

// Initialisation follows the member order in the header: the gate's lookup and MakeRoutes use
// sources_, and the routes also take form_tokens_ and tls_, so these must be declared before them.
// The server comes after all of these because its callback reaches them through `this`.
BoardServer::BoardServer(const Endpoint& endpoint, BoardSources sources, BoardAccess access)
    : sources_(std::move(sources)),
      gate_(access.web_config, access.hosts,
            [store = &sources_.store](const std::string& hash) -> std::optional<Caller> {
              std::optional<ApiToken> token = store->FindToken(hash);
              if (!token) return std::nullopt;
              return Caller{token->name, token->role};
            }),
      tls_(access.web_config && access.web_config->tls),
      routes_(MakeRoutes()),
      server_(std::make_unique<HttpServer>(
          endpoint, ServerOptions(access.web_config),
          [this](const HttpRequest& req, HttpResponse& res) { Handle(req, res); })) {}

// Stops the server while the members are still alive, since its callback runs Handle on this
// object.
BoardServer::~BoardServer() { Stop(); }

void BoardServer::Start() { server_->Start(); }

void BoardServer::Stop() { server_->Stop(); }

// Reads the Authorization header anew instead of carrying over the verdict of PassesGate. The
// result can be empty, so callers test it before looking at the role.
std::optional<Caller> BoardServer::CallerOf(const HttpRequest& req) {
  return gate_.Authenticate(req.Header("Authorization"));
}

// The token is made for the caller's name from the same form_tokens_ that the action routes check
// a posted form against, so it fits only forms sent by that caller.
std::string BoardServer::FormTokenOf(const HttpRequest& req) {
  std::optional<Caller> caller = CallerOf(req);
  if (!caller || !Permits(caller->role, Role::kAdmin)) return std::string();
  return form_tokens_.For(caller->name);
}

void BoardServer::Handle(const HttpRequest& req, HttpResponse& res) {
  // The gate comes before any route, so that no route can be reached around it.
  if (!PassesGate(req, res)) return;
  // The first match wins, in the order MakeRoutes added them. A known path with a method no route
  // has falls through to 404 like an unknown path.
  for (const Route& route : routes_) {
    if (Matches(route, req)) return route.handler(req, res);
  }
  NotFound(res);
}

bool BoardServer::PassesGate(const HttpRequest& req, HttpResponse& res) {
  // The names that the board answers to keep a page elsewhere from reaching it under a name
  // of its own (DNS rebinding): they judge the Host a request carries. HTTP/1.0 needs none,
  // and a browser always sends one.
  const bool host_free = req.minor_version == 0 && !req.HasHeader("Host");
  // Judged before the credentials, so a request under a refused name never gets a password or
  // token checked. An HTTP/1.0 request that does carry a Host is judged too.
  if (!host_free && !gate_.HostAllowed(req.Header("Host"))) {
    // Relaxed order is enough: the count is only added to here and read by Metrics, and no other
    // data depends on it.
    refused_host_.fetch_add(1, std::memory_order_relaxed);
    res.status = 421;
    res.Set(kWrongHost, "text/plain; charset=utf-8");
    return false;
  }
  const GateVerdict verdict = gate_.Check(req.Header("Authorization"), req.peer);
  if (!verdict.caller) {
    refused_credentials_.fetch_add(1, std::memory_order_relaxed);
    res.status = verdict.status;
    if (verdict.status == 401) {
      res.SetHeader("WWW-Authenticate", "Basic realm=\"venkoip-board\", charset=\"UTF-8\"");
      res.Set(kNoCredentials, "text/plain; charset=utf-8");
    } else {
      // Reached for each refusal other than 401: 429 gets the text about too many failures, any
      // other status the text about busy checks, and both say when to come back.
      res.SetHeader("Retry-After", std::to_string(verdict.retry_after));
      res.Set(verdict.status == 429 ? kTooManyFailures : kChecksBusy, "text/plain; charset=utf-8");
    }
    // A refused credential costs the next try a new connection.
    res.close = verdict.presented;
    return false;
  }
  return true;
}

// Called from the constructor's initialiser list, before server_ exists, so nothing here may use
// the server.
std::vector<Route> BoardServer::MakeRoutes() {
  std::vector<Route> routes;
  RoutePages(routes, sources_, [this](const HttpRequest& req) { return FormTokenOf(req); });
  RouteActions(routes, *this, sources_, form_tokens_, tls_);
  // The inner lambda copies `this` and the member pointer, so the handlers stay valid after this
  // function returns, as long as the board itself lives and stays in place.
  auto bind = [this](void (BoardServer::*member)(const HttpRequest&, HttpResponse&)) {
    return [this, member](const HttpRequest& req, HttpResponse& res) { (this->*member)(req, res); };
  };
  routes.push_back({"GET", "/api/events", false, bind(&BoardServer::ApiEvents)});
  routes.push_back({"GET", "/api/sites", false, bind(&BoardServer::ApiSites)});
  // Takes each longer path, further slashes included; whether the rest is a site's key is left to
  // ApiSite.
  routes.push_back({"GET", std::string(kSitePrefix), true, bind(&BoardServer::ApiSite)});
  routes.push_back({"GET", "/api/tokens", false, bind(&BoardServer::ApiTokens)});
  routes.push_back({"GET", "/metrics", false, bind(&BoardServer::Metrics)});
  return routes;
}

void BoardServer::ApiEvents(const HttpRequest&, HttpResponse& res) {
  res.Set(EventsJson(sources_.store.Events(std::string(), kEventLimit)), "application/json");
}

void BoardServer::ApiSites(const HttpRequest& req, HttpResponse& res) {
  std::variant<PageQuery, std::string> query = PageQueryOf(req);
  if (const std::string* error = std::get_if<std::string>(&query)) {
    res.status = 400;
    res.Set(nlohmann::json{{"error", *error}}.dump(), "application/json");
    return;
  }
  // Taken only once the query is accepted. The page, its ETag and the body all come from this one
  // snapshot, so they agree even if reports arrive meanwhile.
  const Snapshot snapshot = TakeSnapshot(sources_.registry, sources_.clock.NowMs());
  const PageQuery& page_query = std::get<PageQuery>(query);
  const Page page = SelectPage(snapshot, page_query);
  // Revalidated each time: an unchanged page costs a 304 and no body.
  res.SetHeader("ETag", page.etag);
  // Both headers are set before the comparison below, so the 304 carries them as the 200 does.
  res.SetHeader("Cache-Control", "no-cache");
  if (IfNoneMatchHits(req.Header("If-None-Match"), page.etag)) {
    res.status = 304;
    return;
  }
  res.Set(SitesJson(snapshot, page, page_query), "application/json");
}

void BoardServer::ApiSite(const HttpRequest& req, HttpResponse& res) {
  // The key as sent: decoded, a key's %2F would be a slash and %25 a percent sign.
  const std::string_view key = std::string_view(req.path).substr(kSitePrefix.size());
  std::optional<std::string> id = DecodeSiteKey(key);
  // A key that cannot be decoded and a site that is not registered end in the same 404.
  std::optional<Site> site = id ? sources_.registry.Find(*id) : std::nullopt;
  if (!site) {
    res.status = 404;
    res.Set("{\"error\":\"no such site\"}", "application/json");
    return;
  }
  TimeMs now = sources_.clock.NowMs();
  // One reading of the clock serves the whole answer: with now = 1,000,000 and keep_ms = 600,000
  // the reports are asked for from 400,000 on. The last two lists are this site's events and the
  // board's own.
  SiteDetail detail{now, sources_.registry.rules(), *site,
                    sources_.store.Reports(*id, now - sources_.keep_ms, kReportLogLimit),
                    sources_.store.Events(*id, kEventLimit),
                    sources_.store.Events(std::string(), kEventLimit)};
  detail.dns = SiteDnsOf(sources_, *site);
  res.Set(SiteJson(detail), "application/json");
}

// The tokens' names, roles and creation times (never their hashes), for an admin: listing
// is harmless while the board runs, where "token list" needs the SQLite file to itself.
void BoardServer::ApiTokens(const HttpRequest& req, HttpResponse& res) {
  std::optional<Caller> caller = CallerOf(req);
  // The gate lets readers in as well, so the role has to be checked here.
  if (!caller || !Permits(caller->role, Role::kAdmin)) {
    res.status = 403;
    res.Set("{\"error\":\"only an admin may list the tokens\"}", "application/json");
    return;
  }
  nlohmann::json tokens = nlohmann::json::array();
  // The whole list is built before anything is written to `res`, so a store failure midway gives a
  // plain 503 and no partial list.
  try {
    for (const ApiToken& token : sources_.store.Tokens()) {
      tokens.push_back({{"name", token.name},
                        {"role", std::string(RoleName(token.role))},
                        {"created", Rfc3339(token.created)}});
    }
  } catch (const StoreError&) {
    res.status = 503;
    res.Set("{\"error\":\"the store could not be read\"}", "application/json");
    return;
  }
  // With `replace`, a name holding invalid UTF-8 is written with a replacement character; the
  // default handler would throw.
  res.Set(nlohmann::json{{"tokens", tokens}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace),
          "application/json");
}

std::optional<SiteDns> SiteDnsOf(const BoardSources& sources, const Site& site) {
  if (sources.dns == nullptr) return std::nullopt;
  // The name and note concern this site, while the last error is the publisher's as a whole and
  // may come from another site's update.
  const DnsSiteName name = sources.dns->Describe(site);
  const DnsStatus status = sources.dns->Status();
  return SiteDns{name.name, name.published, name.note, status.last_error, status.last_error_at};
}

void BoardServer::Metrics(const HttpRequest&, HttpResponse& res) {
  Counters counters;
  counters.reports = sources_.writer.Stored();
  counters.store_conflicts = sources_.writer.Conflicts();
  counters.judging = sources_.writer.Judging();
  for (Reason reason : kAllReasons) {
    // The enum's value is the index into `refused`, so that array needs a slot for each entry of
    // kAllReasons.
    counters.rejected[std::string(reason_name(reason))] =
        sources_.reception.refused[static_cast<std::size_t>(reason)].load();
  }
  // Not a Reason of its own, but reported in the same map, so no reason may bear this name.
  counters.rejected["store_failed"] = sources_.reception.store_failed.load();
  for (Delivery* delivery : sources_.deliveries) counters.deliveries.push_back(delivery->Counters());
  counters.commit_latency = sources_.commit_latency.Read();
  const Snapshot snapshot = TakeSnapshot(sources_.registry, sources_.clock.NowMs());
  if (sources_.dns != nullptr) {
    const DnsStatus status = sources_.dns->Status();
    // The DNS part comes into being only where the board publishes; otherwise it stays empty.
    DnsCounters& dns = counters.dns.emplace();
    dns.zone = status.zone;
    dns.updates = status.updates;
    dns.names = status.names;
    dns.failures = status.failures;
    dns.pending = status.pending;
    // This count is not in the publisher's status: it is made here, over the same snapshot the
    // metrics text uses, from the sites whose id yields no label.
    snapshot.table->VisitAll([&](const SiteTable::Entry& entry) {
      if (!SiteLabel(entry.site->id)) ++dns.unpublishable;
      return true;
    });
  }
  counters.board_refused["host"] = refused_host_.load(std::memory_order_relaxed);
  counters.board_refused["credentials"] = refused_credentials_.load(std::memory_order_relaxed);
  res.Set(MetricsText(snapshot, counters),
          "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace venkoip::board
