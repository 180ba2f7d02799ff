#pragma once
// --webhook URL: POSTs each event as JSON (events/fields.h) with Content-Type
// application/json and the event's id in X-Venkoip-Event-Id. A 2xx answer delivers it; a failed connection, a time-out, a 5xx or a
// 429 is retried after a back-off that doubles from `first_backoff` up to `max_backoff`,
// `attempts` times in all; any other answer fails it at once.

#include <chrono>
#include <string>

#include "events/sink.h"

namespace venkoip::board {

struct WebhookOptions {
  int attempts = 5;
  std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(30);
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // connect, read and write each
};

// "http://host[:port][/path]" (or https) split into the client's base and the request path.
// False when the URL is not of that form.
bool SplitWebhookUrl(const std::string& url, std::string& base, std::string& path);

// The URL as the log shows it: scheme, host, port and path, without the user information and
// the query (either may hold a secret) or the fragment.
std::string WebhookDisplay(const std::string& url);

class WebhookSink final : public Sink {
 public:
  // Throws std::invalid_argument for a URL SplitWebhookUrl refuses.
  explicit WebhookSink(const std::string& url, WebhookOptions options = {});
  std::string_view Name() const override { return "webhook"; }
  bool Deliver(const Event& event, StopFlag& stop) override;

 private:
  std::string base_;
  std::string path_;
  std::string shown_;  // WebhookDisplay's, for the log
  WebhookOptions options_;
};

}  // namespace venkoip::board
