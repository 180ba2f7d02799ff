#include "board_http.h"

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

}  // namespace

BoardServer::BoardServer(const Endpoint& endpoint, BoardSources sources)
    : sources_(std::move(sources)) {
  server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server_.set_read_timeout(kTimeoutSeconds);
  server_.set_write_timeout(kTimeoutSeconds);
  server_.set_keep_alive_timeout(kTimeoutSeconds);
  server_.set_payload_max_length(4096);
  server_.set_address_family(endpoint.v4 ? AF_INET : AF_INET6);
  Route();
  if (!server_.bind_to_port(to_text(endpoint.address), endpoint.port)) {
    throw std::runtime_error("cannot listen on " + to_text(endpoint) + " for the board");
  }
}

BoardServer::~BoardServer() { Stop(); }

void BoardServer::Start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

void BoardServer::Stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void BoardServer::Route() {
  RoutePages(server_, sources_);

  server_.Get("/api/sites", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(SitesJson(TakeSnapshot(sources_.registry, sources_.clock.NowMs())),
                    "application/json");
  });

  server_.Get("/api/sites/.+", [this](const httplib::Request& req, httplib::Response& res) {
    // The key comes from the target as sent: the library's decoded path would turn a key's
    // %2F into a slash and %25 into a percent sign.
    std::string_view key = req.target;
    key.remove_prefix(std::min(key.size(), kSitePrefix.size()));
    key = key.substr(0, key.find('?'));
    std::optional<std::string> id = DecodeSiteKey(key);
    std::optional<Site> site = id ? sources_.registry.Find(*id) : std::nullopt;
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

  server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    Counters counters;
    counters.reports = sources_.writer.Stored();
    for (Reason reason : kAllReasons) {
      counters.rejected[std::string(reason_name(reason))] =
          sources_.reception.refused[static_cast<std::size_t>(reason)].load();
    }
    counters.rejected["store_failed"] = sources_.reception.store_failed.load();
    for (Delivery* delivery : sources_.deliveries) counters.deliveries.push_back(delivery->Counters());
    counters.commit_latency = sources_.commit_latency.Read();
    res.set_content(MetricsText(TakeSnapshot(sources_.registry, sources_.clock.NowMs()), counters),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace venkoip::board
