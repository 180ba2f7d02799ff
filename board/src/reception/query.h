// The report's request target: /ip/auto.php?siteID=<bytes>&interval=<minutes>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "reception/reason.h"

namespace venkoip::board {

// The longest site identifier kept, in bytes after decoding.
inline constexpr std::size_t kMaxSiteBytes = 256;

struct ReportQuery {
  std::string site;       // the identifier's bytes, decoded; 1..kMaxSiteBytes
  std::int32_t interval;  // minutes, 1..2147483647
};

// Judges a request target. The path must be exactly /ip/auto.php. The service sends "&",
// "%" and "=" of an identifier unencoded, so the query is read as exactly two parameters of
// which the interval (digits only, so never holding "&") is found first and the identifier
// is everything else: `siteID=<rest>&interval=<digits>` (the interval found at the last
// "&interval="), or `interval=<digits>&siteID=<rest>`. The identifier is what the service
// sent: only the escapes the service itself writes are decoded ("%" and two upper-case hex
// digits of a control byte, the space or a byte from 0x7F up); every other "%" stands for
// itself, as the service sent it. So two identifiers the service sends differently ("a/b"
// and "a%2Fb", "aA" and "a%41") are two sites.
std::variant<ReportQuery, Reason> parse_report_target(std::string_view target);

// Percent-decodes as described above.
std::string percent_decode(std::string_view text);

}  // namespace venkoip::board
