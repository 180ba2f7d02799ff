#include "web/http_request.h"

#include <optional>

#include "reception/head.h"
#include "web/form.h"

namespace venkoip::board {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsFormBody(const HttpRequest& request) {
  const std::string type = request.Header("Content-Type");
  return equals_ignoring_case(TrimBlanks(std::string_view(type).substr(0, type.find(';'))),
                              "application/x-www-form-urlencoded");
}

// The first value of `name` among the query's parameters, then the form body's.
std::optional<std::string> FindParam(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : DecodeForm(request.query)) {
    if (key == name) return value;
  }
  if (!IsFormBody(request)) return std::nullopt;
  for (const auto& [key, value] : DecodeForm(request.body)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The body's length from every Content-Length field (they must agree), nothing without
// one, or the refusal's status.
struct BodyLength {
  std::size_t length = 0;
  int refusal = 0;
};

BodyLength ReadContentLength(const RequestHead& head, std::size_t cap) {
  BodyLength result;
  std::optional<std::size_t> seen;
  for (std::string_view text : field_values(head, "Content-Length")) {
    if (text.empty()) return {0, 400};
    std::size_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return {0, 400};
      // Anything above the cap is refused whatever it is, so stop counting there.
      if (value <= cap) value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (seen && *seen != value) return {0, 400};
    seen = value;
  }
  result.length = seen.value_or(0);
  if (result.length > cap) result.refusal = 413;
  return result;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return true;
  }
  return false;
}

std::string HttpRequest::Param(std::string_view name) const {
  return FindParam(*this, name).value_or(std::string());
}

bool HttpRequest::HasParam(std::string_view name) const {
  return FindParam(*this, name).has_value();
}

Assembly AssembleRequest(std::string_view bytes, std::size_t& scanned, const RequestLimits& limits) {
  Assembly result;
  auto refuse = [&result](int status) {
    result.state = Assembly::State::kRefused;
    result.status = status;
    return result;
  };
  const std::size_t length = head_length(bytes, scanned);
  // Once the head's end is found, the next call (its body still coming) must find it again.
  scanned = length == 0 ? bytes.size() : length;
  if (length == 0) {
    // No end yet: once cap bytes are here without one, the head is longer than the cap.
    if (bytes.size() >= limits.head_cap) return refuse(431);
    return result;
  }
  if (length > limits.head_cap) return refuse(431);
  const std::optional<RequestHead> head = parse_head(bytes.substr(0, length));
  if (!head) return refuse(400);
  if (!field_values(*head, "Transfer-Encoding").empty()) return refuse(411);
  const BodyLength body = ReadContentLength(*head, limits.body_cap);
  if (body.refusal != 0) return refuse(body.refusal);
  if (bytes.size() - length < body.length) {
    for (std::string_view expect : field_values(*head, "Expect")) {
      result.expects_continue = result.expects_continue || equals_ignoring_case(expect, "100-continue");
    }
    return result;
  }

  HttpRequest& request = result.request;
  request.method = head->method;
  request.target = head->target;
  request.minor_version = head->minor_version;
  const std::size_t question = head->target.find('?');
  request.path = head->target.substr(0, question);
  if (question != std::string_view::npos) request.query = head->target.substr(question + 1);
  for (const HeaderField& field : head->fields) request.headers.emplace_back(field.name, field.value);
  request.body = bytes.substr(length, body.length);
  result.state = Assembly::State::kComplete;
  result.consumed = length + body.length;
  result.closes_after = closes_after(*head);
  return result;
}

}  // namespace venkoip::board
