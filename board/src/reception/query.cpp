#include "reception/query.h"

namespace venkoip::board {

namespace {

constexpr std::string_view kPath = "/ip/auto.php";
constexpr std::string_view kSite = "siteID=";
constexpr std::string_view kInterval = "interval=";

// Nothing unless `text` is a decimal 1..2147483647 (leading zeros allowed, no sign).
std::variant<std::int32_t, Reason> parse_interval(std::string_view text) {
  if (text.empty()) return Reason::bad_interval;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Reason::bad_interval;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return Reason::bad_interval;  // stops before any overflow
  }
  if (value < 1) return Reason::bad_interval;
  return static_cast<std::int32_t>(value);
}

std::variant<ReportQuery, Reason> make_query(std::string_view site_text,
                                             std::string_view interval_text) {
  // The interval is judged first: a query with no interval at all is a bad interval even
  // when the identifier is present.
  auto interval = parse_interval(interval_text);
  if (auto* reason = std::get_if<Reason>(&interval)) return *reason;
  // Decoding never shortens a byte below a third ("%XX"): a text longer than three times
  // the limit cannot fit, and is not decoded at all.
  if (site_text.size() > 3 * kMaxSiteBytes) return Reason::too_long;
  std::string site = percent_decode(site_text);
  if (site.empty()) return Reason::bad_site;
  if (site.size() > kMaxSiteBytes) return Reason::too_long;
  return ReportQuery{std::move(site), std::get<std::int32_t>(interval)};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  // The escapes the service writes: upper-case hex of a byte it cannot send as it is.
  auto upper_hex = [](char c) {
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3 &&
        upper_hex(text[i + 1]) >= 0 && upper_hex(text[i + 2]) >= 0) {
      const int byte = upper_hex(text[i + 1]) * 16 + upper_hex(text[i + 2]);
      if (byte <= 0x20 || byte >= 0x7F) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::variant<ReportQuery, Reason> parse_report_target(std::string_view target) {
  std::size_t question = target.find('?');
  if (target.substr(0, question) != kPath) return Reason::bad_path;
  if (question == std::string_view::npos) return Reason::bad_site;
  std::string_view query = target.substr(question + 1);

  if (query.starts_with(kInterval)) {
    std::size_t amp = query.find('&');
    std::string_view interval = query.substr(kInterval.size(), amp - kInterval.size());
    // No identifier follows: the interval's own fault first, else the missing identifier.
    if (amp == std::string_view::npos) return std::get<Reason>(make_query({}, interval));
    std::string_view site = query.substr(amp + 1);
    if (!site.starts_with(kSite)) return Reason::bad_site;
    return make_query(site.substr(kSite.size()), interval);
  }
  if (!query.starts_with(kSite)) return Reason::bad_site;
  std::size_t at = query.rfind("&interval=");
  if (at == std::string_view::npos || at < kSite.size()) return Reason::bad_interval;
  return make_query(query.substr(kSite.size(), at - kSite.size()),
                    query.substr(at + 1 + kInterval.size()));
}

}  // namespace venkoip::board
