/*
 * Runs an HTTP or HTTPS listener that answers from the registry, the store and the running
 * counters. Construction sets up the access gate, the limits, the routes and the bound socket;
 * Start() then accepts on a thread of its own, and Stop() ends and joins it. A pre-routing handler
 * checks the Host and then the caller, counting what it refuses, and what passes goes on to a
 * route's handler. Handlers run on pool threads, which is why the refusal counts are atomic.
 */
#include "board_http.h"

#include "board_actions.h"
#include "board_page.h"

#include <stdexcept>

#include "view/json.h"
#include "view/metrics.h"
#include "view/snapshot.h"
#include "view/text.h"

namespace venkoip::board {

namespace {

constexpr std::string_view kSitePrefix = "/api/sites/";
constexpr std::size_t kReportLogLimit = 10000;
constexpr std::size_t kEventLimit = 1000;

// The library bounds each read and write, not a whole request: this listener is for the
// operator (loopback unless chosen otherwise), so a few threads and short limits suffice.
constexpr int kThreads = 4;
constexpr int kTimeoutSeconds = 5;

// What every refused request gets: the reason, and nothing of the board.
constexpr const char* kWrongHost = "This board does not answer for that Host name.\n";
constexpr const char* kNoCredentials = "This board needs a user's password or a token.\n";

std::unique_ptr<httplib::Server> MakeServer(const std::optional<WebConfig>& config) {
  // Without TLS files the listener speaks plain HTTP. With them, is_valid() below turns an
  // unusable certificate or key into a startup error instead of failed handshakes later.
  if (!config || !config->tls) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(config->tls->cert_file.c_str(),
                                                     config->tls->key_file.c_str());
  if (!server->is_valid()) {
    throw std::runtime_error("web config: the certificate " + config->tls->cert_file +
                             " and key " + config->tls->key_file +
                             " cannot be used for TLS (not PEM, or not a pair)");
  }
  return server;
}

}  // namespace

// The gate's lookup keeps a pointer to the store, so sources_ must be initialised before gate_,
// and the store must outlive this object. An empty result from the lookup means that no token was
// found.
BoardServer::BoardServer(const Endpoint& endpoint, BoardSources sources, BoardAccess access)
    : sources_(std::move(sources)),
      gate_(access.web_config, access.hosts,
            [store = &sources_.store](const std::string& hash) -> std::optional<Caller> {
              std::optional<ApiToken> token = store->FindToken(hash);
              if (!token) return std::nullopt;
              return Caller{token->name, token->role};
            }),
      tls_(access.web_config && access.web_config->tls),
      server_(MakeServer(access.web_config)) {
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_read_timeout(kTimeoutSeconds);
  server.set_write_timeout(kTimeoutSeconds);
  // An idle kept-alive connection holds one of the kThreads threads, so a long wait here could
  // starve other clients.
  server.set_keep_alive_timeout(kTimeoutSeconds);
  server.set_payload_max_length(4096);
  server.set_address_family(endpoint.v4 ? AF_INET : AF_INET6);
  // Before any route, so that no route can be reached around it.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Host comes first: a request with a wrong Host gets 421 even if its credentials are good, and
    // counts only under refused_host_. Relaxed order is enough, since the counts guard no other
    // data.
    if (!gate_.HostAllowed(req.get_header_value("Host"))) {
      refused_host_.fetch_add(1, std::memory_order_relaxed);
      res.status = 421;
      res.set_content(kWrongHost, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!CallerOf(req)) {
      refused_credentials_.fetch_add(1, std::memory_order_relaxed);
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"venkoip-board\", charset=\"UTF-8\"");
      res.set_content(kNoCredentials, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Route();
  if (!server.bind_to_port(to_text(endpoint.address), endpoint.port)) {
    throw std::runtime_error("cannot listen on " + to_text(endpoint) + " for the board");
  }
}

BoardServer::~BoardServer() { Stop(); }

void BoardServer::Start() {
  // listen_after_bind() blocks until the server stops, hence the thread. Call Start() once:
  // assigning to a joinable std::thread terminates the program.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void BoardServer::Stop() {
  server_->stop();
  // Not joinable when Start() was not called or an earlier Stop() has joined, so the destructor
  // may follow an explicit Stop().
  if (thread_.joinable()) thread_.join();
}

std::optional<Caller> BoardServer::CallerOf(const httplib::Request& req) {
  return gate_.Authenticate(req.get_header_value("Authorization"));
}

// Authenticates again, since the pre-routing handler does not pass its caller on. A caller without
// admin rights gets an empty string instead of a token.
std::string BoardServer::FormTokenOf(const httplib::Request& req) {
  std::optional<Caller> caller = CallerOf(req);
  if (!caller || !Permits(caller->role, Role::kAdmin)) return std::string();
  return form_tokens_.For(caller->name);
}

void BoardServer::Route() {
  httplib::Server& server = *server_;
  RoutePages(server, sources_, [this](const httplib::Request& req) { return FormTokenOf(req); });
  RouteActions(server, *this, sources_, form_tokens_, tls_);

  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(EventsJson(sources_.store.Events(std::string(), kEventLimit)),
                    "application/json");
  });

  server.Get("/api/sites", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(SitesJson(TakeSnapshot(sources_.registry, sources_.clock.NowMs())),
                    "application/json");
  });

  server.Get("/api/sites/.+", [this](const httplib::Request& req, httplib::Response& res) {
    // The key comes from the target as sent: the library's decoded path would turn a key's
    // %2F into a slash and %25 into a percent sign.
    std::string_view key = req.target;
    // For /api/sites/a%2Fb?x=1 this drops 11 characters, the next line cuts from the question
    // mark, and a%2Fb is decoded. min() is there because removing more than a short target holds
    // would be undefined behaviour.
    key.remove_prefix(std::min(key.size(), kSitePrefix.size()));
    key = key.substr(0, key.find('?'));
    std::optional<std::string> id = DecodeSiteKey(key);
    std::optional<Site> site = id ? sources_.registry.Find(*id) : std::nullopt;
    // The route matches the decoded path, so /api%2Fsites/x arrives here too; its raw target lacks
    // the prefix, and whatever key was cut from it is discarded.
    if (!req.target.starts_with(kSitePrefix) || !site) {
      res.status = 404;
      res.set_content("{\"error\":\"no such site\"}", "application/json");
      return;
    }
    TimeMs now = sources_.clock.NowMs();
    SiteDetail detail{now, sources_.registry.rules(), *site,
                      sources_.store.Reports(*id, now - sources_.keep_ms, kReportLogLimit),
                      sources_.store.Events(*id, kEventLimit),
                      sources_.store.Events(std::string(), kEventLimit)};
    res.set_content(SiteJson(detail), "application/json");
  });

  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    Counters counters;
    counters.reports = sources_.writer.Stored();
    for (Reason reason : kAllReasons) {
      // The enum's value is the index into refused, so a new Reason needs both a place in
      // kAllReasons and room in that array.
      counters.rejected[std::string(reason_name(reason))] =
          sources_.reception.refused[static_cast<std::size_t>(reason)].load();
    }
    counters.rejected["store_failed"] = sources_.reception.store_failed.load();
    for (Delivery* delivery : sources_.deliveries) counters.deliveries.push_back(delivery->Counters());
    counters.commit_latency = sources_.commit_latency.Read();
    counters.board_refused["host"] = refused_host_.load(std::memory_order_relaxed);
    counters.board_refused["credentials"] = refused_credentials_.load(std::memory_order_relaxed);
    res.set_content(MetricsText(TakeSnapshot(sources_.registry, sources_.clock.NowMs()), counters),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace venkoip::board
