// The board listener: the page, GET /api/sites, GET /api/sites/<site_key>, GET /api/events
// (the board's own events), GET /metrics and the operator's actions (board_actions.h),
// served by the board's own HTTP server (web/http_server.h) on its own endpoint (loopback by
// default), apart from the reports, over TLS when the web configuration gives a certificate.
// It only reads snapshots, so it never delays a report. Every request passes the gate first
// (access/gate.h): a Host name it does not answer for gets 421, missing or wrong credentials
// 401; both are counted. Then a small table picks the route by method and path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/forgery.h"
#include "access/gate.h"
#include "access/web_config.h"
#include "dns/publisher.h"
#include "view/snapshot.h"
#include "events/delivery.h"
#include "reception/endpoint.h"
#include "reception/handover.h"
#include "schedule/clock.h"
#include "sites/registry.h"
#include "store/store.h"
#include "view/latency.h"
#include "web/http_server.h"
#include "writer/writer.h"

namespace venkoip::board {

struct BoardSources {
  Registry& registry;
  Store& store;
  Clock& clock;
  const ReceptionCounters& reception;
  Writer& writer;  // reads its counts; queues the operator's actions
  std::vector<Delivery*> deliveries;
  const LatencyHistogram& commit_latency;
  std::int64_t keep_ms;  // how far back a site's report log goes
  DnsPublisher* dns = nullptr;  // where the board publishes in DNS
};

// What the DNS publishing says of `site`, where the board publishes (reads the store's
// claims; throws StoreError).
std::optional<SiteDns> SiteDnsOf(const BoardSources& sources, const Site& site);

// Who may use the listener: without a web configuration nobody is asked (main keeps the
// listener on loopback then).
struct BoardAccess {
  std::optional<WebConfig> web_config;
  std::vector<std::string> hosts;  // Host names answered beside localhost and addresses
};

// One line of the listener's routing table: a method and a path, matched against the path as
// sent (not decoded: a site key's %2F must stay part of the key). `under` matches every
// longer path that starts with `path`. HEAD is answered by the GET routes, without the body.
struct Route {
  std::string method;
  std::string path;
  bool under = false;
  std::function<void(const HttpRequest&, HttpResponse&)> handler;
};

// The answer to a request that no route takes: 404 with no body.
void NotFound(HttpResponse& res);

class BoardServer {
 public:
  // Binds now (throws std::runtime_error if it cannot, or if the web configuration's
  // certificate and key cannot be used), serves after Start().
  BoardServer(const Endpoint& endpoint, BoardSources sources, BoardAccess access);
  ~BoardServer();  // Stop()
  void Start();
  void Stop();

  // Who sent the request, with which role; every routed request has one (the gate let it
  // in). A route that changes the board requires Permits(caller->role, Role::kAdmin).
  std::optional<Caller> CallerOf(const HttpRequest& req);
  // The anti-forgery token the page's forms carry for this request's caller, when that caller
  // may act; empty otherwise.
  std::string FormTokenOf(const HttpRequest& req);

 private:
  // Every request: the gate, then the route.
  void Handle(const HttpRequest& req, HttpResponse& res);
  // Whether the gate lets the request through; otherwise `res` holds the refusal.
  bool PassesGate(const HttpRequest& req, HttpResponse& res);
  std::vector<Route> MakeRoutes();

  // The board's own GET routes (the page's are in board_page.h, the actions' POST routes in
  // board_actions.h).
  void ApiEvents(const HttpRequest& req, HttpResponse& res);
  void ApiSites(const HttpRequest& req, HttpResponse& res);
  void ApiSite(const HttpRequest& req, HttpResponse& res);
  void ApiTokens(const HttpRequest& req, HttpResponse& res);
  void Metrics(const HttpRequest& req, HttpResponse& res);

  BoardSources sources_;
  Gate gate_;
  FormTokens form_tokens_;
  bool tls_;
  std::vector<Route> routes_;  // fixed once constructed
  std::unique_ptr<HttpServer> server_;
  std::atomic<std::uint64_t> refused_host_{0};
  std::atomic<std::uint64_t> refused_credentials_{0};
};

}  // namespace venkoip::board
