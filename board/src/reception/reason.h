// Why a report request was refused: one name per reason, counted apart in the metrics, and
// the status and text the client gets. Nothing refused reaches the sites or the store.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace venkoip::board {

enum class Reason {
  bad_request,     // not an HTTP/1.x request head, or one that carries a body
  bad_method,      // anything but GET
  bad_path,        // anything but /ip/auto.php
  bad_site,        // siteID missing or empty
  bad_interval,    // interval missing, not decimal, or outside 1..2147483647
  too_long,        // the decoded siteID is longer than the longest identifier kept
  head_too_large,  // the head does not end within the head cap
  head_timeout,    // the head did not arrive completely within its time limit
  bad_forwarded,   // a trusted proxy sent an X-Forwarded-For that names no address
  too_many_sites,  // a new site while the board already holds --max-sites sites
  rate_limited,    // a new site from an address that created too many this hour
  too_fast,        // a report from a sender beyond its reports per second (--sender-rate)
  untrusted_proxy, // a PROXY protocol header from a peer outside every --trusted-proxy range
  bad_proxy,       // a malformed or oversized PROXY protocol header from a trusted proxy
};

inline constexpr std::size_t kReasonCount = 14;

// Every reason in declaration order, for the metrics and the tests.
inline constexpr std::array<Reason, kReasonCount> kAllReasons = {
    Reason::bad_request,  Reason::bad_method,     Reason::bad_path,      Reason::bad_site,
    Reason::bad_interval, Reason::too_long,       Reason::head_too_large, Reason::head_timeout,
    Reason::bad_forwarded, Reason::too_many_sites, Reason::rate_limited,  Reason::too_fast,
    Reason::untrusted_proxy, Reason::bad_proxy};

// The metric label ("bad_method", ...).
std::string_view reason_name(Reason reason);
// The HTTP status: 400, 403, 404, 405, 408, 414, 429 or 431.
int reason_status(Reason reason);
// The status line's phrase for reason_status().
std::string_view reason_phrase(Reason reason);
// One line for the body, so a person testing with curl sees what was wrong.
std::string_view reason_text(Reason reason);

}  // namespace venkoip::board
