/*
 * Maps each refusal reason to its metric label, HTTP status, status phrase and body line. One
 * switch keeps the four values side by side; the public functions each build the whole row and
 * return one field of it, so a status and its phrase cannot drift apart. Nothing is stored or
 * locked, so any thread may call them.
 */
#include "reception/reason.h"

namespace venkoip::board {

namespace {

// The views point at string literals, which last as long as the program, so a field stays valid
// after its row is gone.
struct ReasonInfo {
  std::string_view name;
  int status;
  std::string_view phrase;
  std::string_view text;
};

// There is no default case, so a compiler that checks switches over enums can point out a reason
// added without a row.
ReasonInfo info(Reason reason) {
  switch (reason) {
    case Reason::bad_request:
      return {"bad_request", 400, "Bad Request", "not an HTTP/1.x GET request without a body"};
    case Reason::bad_method:
      return {"bad_method", 405, "Method Not Allowed", "only GET is accepted"};
    case Reason::bad_path:
      return {"bad_path", 404, "Not Found", "reports go to /ip/auto.php"};
    case Reason::bad_site:
      return {"bad_site", 400, "Bad Request", "siteID is missing or empty"};
    case Reason::bad_interval:
      return {"bad_interval", 400, "Bad Request",
              "interval must be a decimal number of minutes from 1 to 2147483647"};
    // The 256 is kMaxSiteBytes written out by hand; changing that limit means changing this text
    // too.
    case Reason::too_long:
      return {"too_long", 414, "URI Too Long", "siteID is longer than 256 bytes"};
    case Reason::head_too_large:
      return {"head_too_large", 431, "Request Header Fields Too Large",
              "the request head is too large"};
    case Reason::head_timeout:
      return {"head_timeout", 408, "Request Timeout", "the request head came too slowly"};
    case Reason::bad_forwarded:
      return {"bad_forwarded", 400, "Bad Request",
              "X-Forwarded-For from a trusted proxy names no address"};
    case Reason::too_many_sites:
      return {"too_many_sites", 429, "Too Many Requests",
              "the board holds as many sites as it may; no new site is accepted"};
    case Reason::rate_limited:
      return {"rate_limited", 429, "Too Many Requests",
              "this address created too many new sites in the last hour"};
    case Reason::too_fast:
      return {"too_fast", 429, "Too Many Requests",
              "this address sends too many reports; send fewer per second"};
    case Reason::untrusted_proxy:
      return {"untrusted_proxy", 403, "Forbidden",
              "a PROXY protocol header is believed only from a --trusted-proxy address"};
    case Reason::bad_proxy:
      return {"bad_proxy", 400, "Bad Request", "the PROXY protocol header is malformed"};
  }
  // Reached only by a value outside the enumerators, which still gets a complete row.
  return {"bad_request", 400, "Bad Request", "bad request"};
}

}  // namespace

std::string_view reason_name(Reason reason) { return info(reason).name; }
int reason_status(Reason reason) { return info(reason).status; }
std::string_view reason_phrase(Reason reason) { return info(reason).phrase; }
std::string_view reason_text(Reason reason) { return info(reason).text; }

}  // namespace venkoip::board
