// The webhook against a scripted HTTP server on loopback: the JSON it posts with the event's
// id (also in a header), its retries and their back-off, and when it gives up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "events/delivery.h"
#include "events/fields.h"
#include "events/webhook_sink.h"
#include "store/sqlite/sqlite_store.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using std::chrono::milliseconds;
using test::Generous;

constexpr TimeMs kTime = 1'765'432'100'000;

// Answers the n-th request with the n-th status of its script (the last one repeats) and
// records each request with its arrival time.
class HookServer {
 public:
  struct Received {
    std::string method, path, content_type, event_id, body;
    std::chrono::steady_clock::time_point at;
  };

  explicit HookServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    server_.Post(R"(/hook/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> guard(mutex_);
      received_.push_back({request.method, request.target, request.get_header_value("Content-Type"),
                           request.get_header_value("X-Venkoip-Event-Id"), request.body,
                           std::chrono::steady_clock::now()});
      response.status = statuses_[std::min(received_.size(), statuses_.size()) - 1];
      response.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The ready signal: stop() only takes effect on a server that runs.
    const auto give_up = std::chrono::steady_clock::now() + Generous();
    while (!server_.is_running() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  ~HookServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }

 private:
  std::vector<int> statuses_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

WebhookOptions Quick(int attempts) {
  WebhookOptions options;
  options.attempts = attempts;
  options.first_backoff = milliseconds(100);
  options.max_backoff = milliseconds(150);
  options.timeout = Generous(5);
  return options;
}

Event Down() {
  Event event{EventKind::kDown, std::string("caf\xC3\xA9\xFF\"", 7), "192.0.2.1", "",
              State::kDown, kTime};
  event.id = 9007199254740993;  // beyond a double's exact integers
  return event;
}

TEST(WebhookSink, SplitsOnlyHttpUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* base;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/hook?x=1", true, "http://127.0.0.1:8080", "/hook?x=1"},
      {"https://hooks.example/", true, "https://hooks.example", "/"},
      {"http://hooks.example", true, "http://hooks.example", "/"},
      {"ftp://hooks.example/x", false, "", ""},
      {"http:///x", false, "", ""},
      {"http://", false, "", ""},
      {"hooks.example:80/x", false, "", ""},
      {"http://hooks.example/a b", false, "", ""},
      {"http://hooks.example/a\r\nX: y", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string base;
    std::string path;
    ASSERT_EQ(SplitWebhookUrl(c.url, base, path), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(path, c.path);
  }
  EXPECT_THROW(WebhookSink("ftp://x/"), std::invalid_argument);
}

TEST(WebhookSink, RetriesAfterAGrowingBackOffUntilAccepted) {
  HookServer server({503, 429, 204});
  WebhookSink sink(server.Url("/hook/events?token=t"), Quick(5));
  StopFlag stop;
  EXPECT_TRUE(sink.Deliver(Down(), stop));
  const std::vector<HookServer::Received> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const HookServer::Received& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/hook/events?token=t");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.event_id, "9007199254740993") << "the receiver's key for dropping repeats";
    EXPECT_EQ(r.body, requests[0].body) << "the same event each time";
  }
  EXPECT_GE(requests[1].at - requests[0].at, milliseconds(100));
  EXPECT_GE(requests[2].at - requests[1].at, milliseconds(150)) << "doubled, then capped";

  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"id": 9007199254740993, "event": "down",
      "site": "café\uFFFD\"",
      "site_key": "caf%C3%A9%FF%22", "address": "192.0.2.1", "state": "down",
      "time": "2025-12-11T05:48:20Z"})"));
}

TEST(WebhookSink, GivesUpAtOnceOnAClientErrorAndAfterEveryAttemptOtherwise) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    int attempts;
    std::size_t requests;
  };
  const Case cases[] = {
      {"400 is final", {400, 200}, 5, 1},
      {"404 is final", {404, 200}, 5, 1},
      {"5xx until the attempts run out", {500}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookServer server(c.statuses);
    StopFlag stop;
    EXPECT_FALSE(WebhookSink(server.Url("/hook/x"), Quick(c.attempts)).Deliver(Down(), stop));
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

TEST(WebhookSink, ARefusedConnectionIsRetriedThenFails) {
  std::string url;
  {
    HookServer gone({200});
    url = gone.Url("/hook/x");
  }  // nothing listens on that port any more
  StopFlag stop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WebhookSink(url, Quick(2)).Deliver(Down(), stop));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100)) << "one back-off";
}

TEST(WebhookSink, TheLogShowsTheUrlWithoutUserInformationOrQuery) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://127.0.0.1:9000/venkoip", "http://127.0.0.1:9000/venkoip"},
      {"https://hooks.example.com/h?token=s3cret", "https://hooks.example.com/h"},
      {"https://user:s3cret@hooks.example.com:8443/h", "https://hooks.example.com:8443/h"},
      {"https://user:p@ss@hooks.example.com/a@b?k=v#f", "https://hooks.example.com/a@b"},
      {"http://user:s3cret@host", "http://host"},
      {"http://host#fragment", "http://host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebhookDisplay(c.url), c.shown);
  }
}

TEST(WebhookSink, EachKindCarriesItsOwnFields) {
  auto with = [](Event event, std::int64_t id, std::int64_t value, std::int64_t previous) {
    event.id = id;
    event.value = value;
    event.previous_value = previous;
    return event;
  };
  struct Case {
    const char* name;
    Event event;
    const char* json;
  };
  const Case cases[] = {
      {"address",
       with({EventKind::kAddress, "s", "198.51.100.7", "192.0.2.1", State::kLate, kTime}, 7, 0, 0),
       R"({"id": 7, "event": "address", "site": "s", "site_key": "s", "address": "198.51.100.7",
           "previous_address": "192.0.2.1", "state": "late", "time": "2025-12-11T05:48:20Z"})"},
      {"interval",
       with({EventKind::kInterval, "s", "192.0.2.1", "", State::kUp, kTime}, 8, 2147483647, 15),
       R"({"id": 8, "event": "interval", "site": "s", "site_key": "s", "address": "192.0.2.1",
           "state": "up", "time": "2025-12-11T05:48:20Z", "interval": 2147483647,
           "previous_interval": 15})"},
      {"board",
       with({EventKind::kBoard, "", "", "", State::kUp, kTime}, 9, kTime, kTime - 10'000),
       R"({"id": 9, "event": "board",
           "time": "2025-12-11T05:48:20Z", "from": "2025-12-11T05:48:10Z",
           "to": "2025-12-11T05:48:20Z"})"},
      {"summary", with({EventKind::kSummary, "", "", "", State::kLate, kTime}, 10, 412, 0),
       R"({"id": 10, "event": "summary",
           "state": "late", "time": "2025-12-11T05:48:20Z", "count": 412})"},
      {"conflict",
       with({EventKind::kConflict, "s", "192.0.2.1", "192.0.2.2", State::kUp, kTime}, 11, 2, 0),
       R"({"id": 11, "event": "conflict", "site": "s", "site_key": "s", "address": "192.0.2.1",
           "previous_address": "192.0.2.2", "state": "up", "time": "2025-12-11T05:48:20Z",
           "count": 2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nlohmann::json::parse(EventJson(FieldsOf(c.event))), nlohmann::json::parse(c.json));
  }
}

TEST(WebhookSink, StoppingTheDeliveryEndsAnHourLongBackOffAndKeepsTheEvent) {
  HookServer server({503});
  WebhookOptions options = Quick(5);
  options.first_backoff = std::chrono::hours(1);
  test::TempDir dir;
  std::unique_ptr<Store> store = OpenSqliteStore(dir.File("board.sqlite"));
  const std::string key = WebhookKey(server.Url("/hook/x"));
  store->SetSinks({key});
  Batch batch;
  batch.events = {Down()};
  store->Commit(batch);
  Delivery delivery(std::make_unique<WebhookSink>(server.Url("/hook/x"), options), key, *store);
  delivery.Start();
  const auto give_up = std::chrono::steady_clock::now() + Generous();
  while (server.Requests().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].event_id, std::to_string(batch.events[0].id));
  const auto start = std::chrono::steady_clock::now();
  delivery.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Generous());
  const DeliveryCounters counters = delivery.Counters();
  EXPECT_EQ(counters.sink, "webhook");
  EXPECT_EQ(counters.failed, 1u);
  EXPECT_EQ(counters.pending, 1u);
  EXPECT_EQ(store->PendingCount(key), 1u) << "left in the outbox for the next start";
}

}  // namespace
}  // namespace venkoip::board
