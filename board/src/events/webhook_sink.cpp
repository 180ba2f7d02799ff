/*
 * Posts one event to a webhook and reports whether it was accepted. The constructor splits the URL
 * once into the client's base and the request path, and keeps a redacted form for the log. Deliver
 * builds the body once and sends the same bytes and id at each attempt, sleeping on the StopFlag
 * in between.
 */
#include "events/webhook_sink.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "events/fields.h"

namespace venkoip::board {

// The outputs may already be written when this returns false, so the result must be tested before
// they are used.
bool SplitWebhookUrl(const std::string& url, std::string& base, std::string& path) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t host_start = scheme_end + 3;
  const std::size_t path_start = url.find('/', host_start);
  base = url.substr(0, path_start);
  path = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (base.size() == host_start) return false;  // no host
  // Whatever could split the request line or a header has no place in a URL.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string WebhookDisplay(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::string shown = url.substr(0, url.find_first_of("?#", host_start));
  const std::size_t path_start = std::min(shown.find('/', host_start), shown.size());
  const std::size_t at = shown.rfind('@', path_start);
  if (at != std::string::npos && at >= host_start) shown.erase(host_start, at + 1 - host_start);
  return shown;
}

WebhookSink::WebhookSink(const std::string& url, WebhookOptions options)
    : shown_(WebhookDisplay(url)), options_(options) {
  if (!SplitWebhookUrl(url, base_, path_)) {
    throw std::invalid_argument("not an http:// or https:// URL: " + url);
  }
}

bool WebhookSink::Deliver(const Event& event, StopFlag& stop) {
  const EventFields fields = FieldsOf(event);
  const std::string body = EventJson(fields);
  // The id goes in a header too, so a receiver can drop a repeat without parsing the body.
  const httplib::Headers headers{{"X-Venkoip-Event-Id", fields.id}};
  std::chrono::milliseconds backoff = options_.first_backoff;
  for (int attempt = 1;; ++attempt) {
    // A fresh client per attempt: a connection the hook's server left half-dead is never
    // reused for the retry.
    httplib::Client client(base_);
    client.set_connection_timeout(options_.timeout);
    client.set_read_timeout(options_.timeout);
    client.set_write_timeout(options_.timeout);
    const httplib::Result result = client.Post(path_, headers, body, "application/json");
    if (result && result->status >= 200 && result->status < 300) return true;
    // No result means no usable answer came back, which may pass, like a 5xx or a 429. A 404, say,
    // ends the attempts at once.
    const bool retryable = !result || result->status >= 500 || result->status == 429;
    if (result) {
      std::fprintf(stderr, "venkoip-board: webhook %s answered %d (attempt %d)\n",
                   shown_.c_str(), result->status, attempt);
    } else {
      std::fprintf(stderr, "venkoip-board: webhook %s failed: %s (attempt %d)\n", shown_.c_str(),
                   httplib::to_string(result.error()).c_str(), attempt);
    }
    // Tested before the sleep, so the last attempt returns without a back-off; with attempts = 1
    // there is one POST and no wait.
    if (!retryable || attempt >= options_.attempts) return false;
    // A stop is noticed here, not during a POST under way.
    if (!stop.SleepFor(backoff)) return false;
    // With the defaults the waits are 1, 2, 4 and 8 seconds between five attempts.
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace venkoip::board
