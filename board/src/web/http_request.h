// A request to the board listener, and how one is assembled from the bytes a client sends:
// the head (reception/head.h parses it), then a body of Content-Length bytes. Pure, like the
// head parser: the connection loop only appends bytes and asks again, so every refusal is a
// table test and the whole assembly can be fuzzed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reception/address.h"

namespace venkoip::board {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?", not decoded
  std::string query;   // the target after "?", not decoded ("" without one)
  int minor_version = 1;  // the x of HTTP/1.x
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  IpAddress peer;

  // The first value of this header field (the name compared without regard to case), or ""
  // when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of this parameter, decoded (web/form.h): from the query, then from the
  // body when it is application/x-www-form-urlencoded. "" when there is none.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

struct RequestLimits {
  std::size_t head_cap;  // bytes of the head, through its blank line
  std::size_t body_cap;  // bytes of a body (Content-Length)
};

struct Assembly {
  enum class State {
    kNeedMore,  // no complete request at the start of the bytes yet
    kComplete,  // `request` is complete; it took the first `consumed` bytes
    kRefused,   // answer `status` and close the connection
  };
  State state = State::kNeedMore;
  // kNeedMore: the head is complete and asked for "Expect: 100-continue" before its body.
  bool expects_continue = false;
  int status = 0;  // kRefused: 400 malformed, 411 a Transfer-Encoding, 413 body, 431 head
  std::size_t consumed = 0;
  bool closes_after = false;  // kComplete: the client does not keep the connection
  HttpRequest request;
};

// The request at the start of `bytes` (what arrived on a connection and was not taken by a
// previous request). `scanned` is kept between calls on the same growing bytes, so that a
// head arriving in pieces is scanned once (see head_length); reset it to 0 once a request
// was taken from the front. A head longer than
// limits.head_cap is refused as soon as that is certain (431), a body that would be longer
// than limits.body_cap as soon as the head announces it (413); a chunked body is not
// accepted (411: send a Content-Length).
Assembly AssembleRequest(std::string_view bytes, std::size_t& scanned, const RequestLimits& limits);

}  // namespace venkoip::board
