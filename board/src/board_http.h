// The board listener: GET /api/sites, GET /api/sites/<site_key> and GET /metrics, served by
// cpp-httplib on its own endpoint (loopback by default), apart from the reports. It only
// reads snapshots, so it never delays a report.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "events/delivery.h"
#include "reception/endpoint.h"
#include "reception/handover.h"
#include "schedule/clock.h"
#include "sites/registry.h"
#include "store/store.h"
#include "view/latency.h"
#include "writer/writer.h"

namespace venkoip::board {

struct BoardSources {
  Registry& registry;
  Store& store;
  Clock& clock;
  const ReceptionCounters& reception;
  const Writer& writer;
  std::vector<Delivery*> deliveries;
  const LatencyHistogram& commit_latency;
  std::int64_t keep_ms;  // how far back a site's report log goes
};

class BoardServer {
 public:
  // Binds now (throws std::runtime_error if it cannot), serves after Start().
  BoardServer(const Endpoint& endpoint, BoardSources sources);
  ~BoardServer();  // Stop()
  void Start();
  void Stop();

 private:
  void Route();

  BoardSources sources_;
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace venkoip::board
