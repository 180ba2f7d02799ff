/*
 * Builds an answer and turns it into wire bytes. Set and SetHeader fill the fields, then
 * SerializeResponse frames the message from the body it holds, dropping any Content-Length or
 * Connection field a caller put in. RefusalBytes takes the same path from a bare status, while
 * IfNoneMatchHits works apart from it, on a request's field.
 */
#include "web/http_response.h"

#include "reception/head.h"

namespace venkoip::board {

namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  for (std::string_view part : {name, std::string_view(": "), value}) {
    // Name and value are both filtered, byte for byte, so the CRLF added below is the field's only
    // line break.
    for (char c : part) out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  out += "\r\n";
}

}  // namespace

void HttpResponse::Set(std::string body_bytes, std::string_view content_type) {
  body = std::move(body_bytes);
  SetHeader("Content-Type", content_type);
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, old] : headers) {
    if (equals_ignoring_case(key, name)) {
      // The entry keeps its place and its first spelling: setting "content-type" after
      // "Content-Type" changes the value alone.
      old = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string SerializeResponse(const HttpResponse& response, bool close, bool head_only) {
  // The space after the status stays even without a phrase: 204 is not in the table, so its line
  // is "HTTP/1.1 204 " and CRLF.
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += ReasonPhrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    // The server writes these two itself, from what it sends.
    if (equals_ignoring_case(name, "Content-Length") || equals_ignoring_case(name, "Connection")) {
      continue;
    }
    AppendField(out, name, value);
  }
  // A 304 (or 204, or 1xx) has no content, and a length there would claim that of the
  // content a 200 would have had.
  const bool has_content = response.status >= 200 && response.status != 204 && response.status != 304;
  if (has_content) AppendField(out, "Content-Length", std::to_string(response.body.size()));
  if (close) AppendField(out, "Connection", "close");
  out += "\r\n";
  if (has_content && !head_only) out += response.body;
  return out;
}

bool IfNoneMatchHits(std::string_view field, std::string_view etag) {
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    std::string_view tag = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    // For the field W/"a", "b" and the tag "b", the first pass compares "a" and misses, the second
    // trims the blank and hits. The quotes stay on and are part of the comparison.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // Stray commas leave empty pieces, which must not match even an empty etag.
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

std::string RefusalBytes(int status) {
  HttpResponse response;
  response.status = status;
  response.Set(std::string(ReasonPhrase(status)) + "\n", "text/plain; charset=utf-8");
  // SerializeResponse does not read response.close, so the argument alone puts "Connection: close"
  // in the bytes.
  return SerializeResponse(response, true);
}

}  // namespace venkoip::board
