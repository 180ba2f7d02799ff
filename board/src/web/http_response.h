// An answer of the board listener, and its bytes on the wire (pure, like the request side).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venkoip::board {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection ends after this answer (a refused credential: the next try costs a new
  // connection, not just another request on this one).
  bool close = false;

  // The body and its Content-Type.
  void Set(std::string body_bytes, std::string_view content_type);
  // Sets a header field, replacing one of the same name (compared without regard to case).
  void SetHeader(std::string_view name, std::string_view value);
};

// The reason phrase of a status the board sends ("Not Found"); "" for any other.
std::string_view ReasonPhrase(int status);

// "HTTP/1.1 <status> <reason>", the header fields, Content-Length, "Connection: close" when
// `close`, the blank line, then the body unless `head_only` (an answer to HEAD keeps the
// length of the body it does not send). A status without content (1xx, 204, 304) has neither
// Content-Length nor body. A CR or LF in a field would end it early and let
// the rest pose as another field: each becomes a blank.
std::string SerializeResponse(const HttpResponse& response, bool close, bool head_only = false);

// Whether an If-None-Match field's value names this entity tag (a strong tag, quoted): "*",
// or one of its comma-separated tags, weak (W/) or not, as a GET compares them. A client
// whose copy is current is then answered 304 without a body.
bool IfNoneMatchHits(std::string_view field, std::string_view etag);

// A refusal made by the server itself, before any handler ran: a short text body and
// "Connection: close".
std::string RefusalBytes(int status);

}  // namespace venkoip::board
