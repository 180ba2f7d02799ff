// venkoip-board: receives the service's reports, stores them, and knows which sites are
// late. This file wires the parts together and owns the threads:
//   report loops (reception)  ->  writer (reports and deadlines, rules, group commit)
//                                    ->  answers, sites in memory, outbox -> deliveries
//   pruner                     ->  store (old log lines and events, in slices)
//   board listener (views)     <-  sites in memory, store
// and the main thread, which waits for SIGINT or SIGTERM and then stops everything in an
// order that answers every report already taken.
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access/web_config.h"
#include "dns/dns_setup.h"
#include "dns/publisher.h"
#include "program/dns_check.h"
#include "routes/board_http.h"
#include "events/command_sink.h"
#include "events/delivery.h"
#include "events/webhook_sink.h"
#include "program/options.h"
#include "program/privileges.h"
#include "reception/listener.h"
#include "schedule/clock.h"
#include "sites/registry.h"
#include "store/open_store.h"
#include "program/token_command.h"
#include "view/text.h"
#include "writer/pruner.h"
#include "writer/writer.h"

namespace venkoip::board {
namespace {

constexpr std::int64_t kDayMs = 86400LL * 1000;
// Boards that share a database read each other's commits this often: a site another board
// created, changed or forgot is known here, in the deadlines and the views, this much later.
constexpr std::int64_t kFollowMs = 1000;
// There, a group of reports is committed once 96 are queued or the first has waited this
// long (see WriterOptions::group_window_ms): a few milliseconds more before a report's
// answer, for groups of a size that does not shrink with the share of the reports a board
// takes.
constexpr std::int64_t kGroupWindowMs = 20;

// Every connection is a descriptor; the default soft limit (1024) would cap the listener
// long before its own connection limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int forget(const Options& options) {
  std::optional<std::string> id = DecodeSiteKey(*options.forget);
  if (!id) {
    std::fprintf(stderr, "venkoip-board: forget: \"%s\" is not a site key\n", options.forget->c_str());
    return 2;
  }
  const std::string db = StoreDisplayText(options.db);
  if (!OpenStore(options.db)->Forget(*id)) {
    std::fprintf(stderr, "venkoip-board: forget: no site %s in %s\n", options.forget->c_str(),
                 db.c_str());
    return 1;
  }
  std::fprintf(stderr, "venkoip-board: site %s removed from %s\n", options.forget->c_str(),
               db.c_str());
  return 0;
}

bool IsLoopback(const IpAddress& address) {
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return address.is_v4() ? address.bytes[12] == 127 : address.bytes == kV6Loopback;
}

// The board listener shows every site's identifier and address. Off loopback it must ask
// who is there, and passwords must not cross the network in the clear: the web
// configuration is required then, with TLS. Throws std::runtime_error saying why.
BoardAccess Access(const Options& options) {
  BoardAccess access{std::nullopt, options.board_hosts};
  if (options.web_config) access.web_config = LoadWebConfig(*options.web_config);
  if (IsLoopback(options.board.address)) return access;
  const std::string where = to_text(options.board);
  if (!access.web_config) {
    throw std::runtime_error(
        "--board " + where + " is not a loopback address, and without --web-config anyone who "
        "reaches it sees every site: give --web-config FILE (TLS and users, see the manual), or "
        "keep the board on 127.0.0.1");
  }
  if (!access.web_config->tls) {
    throw std::runtime_error("--board " + where + " is not a loopback address, and the web config " +
                             *options.web_config +
                             " has no tls_server_config: passwords and tokens would cross the "
                             "network in the clear");
  }
  return access;
}

int serve(const Options& options) {
  // SIGINT and SIGTERM are taken by the main thread alone (sigwait below); every thread
  // started from here on inherits the blocked mask. A peer that goes away mid-answer must
  // not end the program.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  BoardAccess access = Access(options);
  std::string board_text = to_text(options.board);
  if (access.web_config) {
    const std::size_t users = access.web_config->users.size();
    board_text += std::string(access.web_config->tls ? " (TLS, " : " (") +
                  std::to_string(users) + (users == 1 ? " user" : " users") + " and the tokens)";
  }

  const std::int64_t keep_ms = options.keep_days * kDayMs;
  // Opening a SQLite file takes its lock: a second board on it stops here. Boards that share
  // a PostgreSQL database all serve, each following the others' commits.
  std::unique_ptr<Store> store = OpenStore(options.db);
  SystemClock clock;
  // Boards that share a database judge on its server's clock, measured at the start and
  // again every minute, so that they agree on every deadline whatever their machines say.
  const bool shared_store = IsPostgresText(options.db);
  auto measure_clock = [&] {
    const TimeMs before = SystemClock::MachineMs();
    std::optional<TimeMs> server;
    try {
      server = store->ServerNow();
    } catch (const StoreError&) {
      return;  // measured again next time
    }
    const TimeMs after = SystemClock::MachineMs();
    // An answer that took long measures nothing worth having.
    if (server && after - before <= 1000) clock.SetOffset(*server - (before + after) / 2);
  };
  if (shared_store) {
    measure_clock();
    if (std::llabs(clock.Offset()) >= 1000) {
      std::fprintf(stderr, "venkoip-board: the database server's clock is %lld ms %s this "
                           "machine's; the board follows the server's\n",
                   static_cast<long long>(std::llabs(clock.Offset())),
                   clock.Offset() > 0 ? "ahead of" : "behind");
    }
  }
  Rules rules{options.grace_seconds ? std::optional<std::int64_t>(*options.grace_seconds * 1000)
                                    : std::nullopt,
              static_cast<std::uint32_t>(options.max_interval_minutes)};
  Registry registry(rules);

  // Where boards share the store, an idle hook looks for the others' events every second.
  const DeliveryOptions delivery_options{
      .poll = shared_store ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0)};
  std::vector<std::unique_ptr<Delivery>> deliveries;
  for (const std::string& command : options.on_event) {
    deliveries.push_back(std::make_unique<Delivery>(std::make_unique<CommandSink>(command),
                                                    CommandKey(command), *store,
                                                    delivery_options));
  }
  for (const std::string& url : options.webhook) {
    // One POST per delivery attempt: the delivery's own back-off (doubling up to a minute)
    // does the retrying, so each failed POST is one failed attempt in the metrics.
    deliveries.push_back(std::make_unique<Delivery>(
        std::make_unique<WebhookSink>(url, WebhookOptions{.attempts = 1}), WebhookKey(url),
        *store, delivery_options));
  }
  std::vector<Delivery*> hooks;
  std::vector<std::string> keys;
  for (auto& delivery : deliveries) {
    hooks.push_back(delivery.get());
    keys.push_back(delivery->key());
  }
  const SinkRegistration sinks = store->SetSinks(keys);
  if (sinks.dropped != 0) {
    std::fprintf(stderr, "venkoip-board: %zu undelivered events of hooks no longer configured "
                         "were dropped\n", sinks.dropped);
  }
  if (!sinks.others.empty()) {
    std::string names;
    for (const std::string& key : sinks.others) {
      names += ' ';
      names += HookName(key);
    }
    std::fprintf(stderr, "venkoip-board: hooks of other boards on this database, which hear "
                         "this board's events too:%s\n", names.c_str());
  }

  // The DNS publishing registers its sink before the first commit, so that nothing the writer
  // commits from now on is left unqueued.
  std::unique_ptr<DnsPublisher> dns;
  if (options.dns_config) {
    DnsSetup setup = LoadDnsSetup(*options.dns_config);
    dns = std::make_unique<DnsPublisher>(
        std::move(setup.config), std::move(setup.key), std::move(setup.target), *store,
        DnsPublisherOptions{.poll = shared_store ? std::chrono::milliseconds(1000)
                                                 : std::chrono::milliseconds(0)});
    dns->Start();
  } else {
    store->SetDnsSink(std::nullopt);
  }

  LatencyHistogram commit_latency;
  ReceptionCounters counters;
  Writer writer(registry, *store, clock,
                WriterOptions{.max_sites = static_cast<std::size_t>(options.max_sites),
                              .follow_ms = shared_store ? kFollowMs : 0,
                              .group_window_ms = shared_store ? kGroupWindowMs : 0},
                [&](const std::vector<Event>& events) {
                  for (Delivery* hook : hooks) hook->Post(events);
                },
                &commit_latency);
  if (dns) writer.OnRecordsChanged([&] { dns->Wake(); });
  writer.Open();
  ReceptionShared shared(
      writer, clock, options.trusted_proxies,
      AdmissionLimits{static_cast<std::size_t>(options.max_sites),
                      static_cast<std::size_t>(options.new_sites_per_hour)},
      ReceptionLimits{.head_timeout = std::chrono::seconds(options.head_timeout_seconds),
                      .sender_rate = static_cast<std::uint32_t>(options.sender_rate)},
      counters);
  // A site another board created counts against its sender's new sites here too, from the
  // address of its first report (the store's history holds at least the current address, in
  // the order first seen), when that was within the hour.
  writer.OnCreatedElsewhere([&](const Site& site) {
    const AddressSeen& first = site.addresses.front();
    if (clock.NowMs() - first.first_seen >= 3'600'000) return;
    if (std::optional<IpAddress> sender = parse_ip(first.address)) {
      std::lock_guard lock(shared.admission_mutex);
      shared.admission.count_elsewhere(*sender, Admission::Clock::now());
    }
  });
  ReportListener listener(options.reports, static_cast<int>(options.report_threads), shared);
  BoardServer board(options.board,
                    BoardSources{registry, *store, clock, counters, writer, hooks, commit_latency,
                                 keep_ms, dns.get()},
                    std::move(access));
  // Every listener is bound: the port-binding capability goes now, from every thread.
  DropCapabilities();
  Pruner pruner(*store, clock, keep_ms);

  for (Delivery* hook : hooks) hook->Start();
  std::thread writer_thread([&] { writer.Run(); });
  pruner.Start();
  listener.Start();
  board.Start();
  std::fprintf(stderr, "venkoip-board: reports on %s, board on %s, %zu site%s in %s\n",
               to_text(options.reports).c_str(), board_text.c_str(), registry.Size(),
               registry.Size() == 1 ? "" : "s", StoreDisplayText(options.db).c_str());

  // Until a stop signal.
  int signal_number;
  for (;;) {
    const timespec minute{60, 0};
    signal_number = sigtimedwait(&stop_signals, nullptr, &minute);
    if (signal_number > 0) break;
    if (errno == EAGAIN && shared_store) measure_clock();
  }
  std::fprintf(stderr, "venkoip-board: stopping (signal %d)\n", signal_number);

  // Reports already taken are stored and answered before the writer ends, with its last
  // heartbeat; events get a moment to go out, and what does not stays in the outbox.
  board.Stop();
  listener.Stop();
  pruner.Stop();
  writer.Stop();
  writer_thread.join();
  for (auto& delivery : deliveries) {
    delivery->WaitIdle(std::chrono::seconds(5));
    delivery->Stop();
  }
  if (dns) {
    dns->WaitIdle(std::chrono::seconds(5));
    dns->Stop();
  }
  std::fprintf(stderr, "venkoip-board: stopped\n");
  return 0;
}

}  // namespace
}  // namespace venkoip::board

int main(int argc, char** argv) {
  using namespace venkoip::board;
  Options options;
  try {
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "venkoip-board: %s\n", error.what());
    return 2;
  }
  if (options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("venkoip-board " VENKOIP_BOARD_VERSION);
    return 0;
  }
  try {
    if (options.token) return RunTokenCommand(options);
    if (options.check_dns_config) return CheckDnsConfig(options);
    return options.forget ? forget(options) : serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "venkoip-board: %s\n", error.what());
    return 1;
  }
}
