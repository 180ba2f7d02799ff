// The report reception's judgement of a request, from the bytes a client sends: where the
// head ends, the head, the target's identifier and interval, and the sender behind a proxy.
// Whatever the bytes:
// - nothing reads outside them (each piece is judged from a heap block of exactly its size);
// - the head's end is the same however the bytes arrive (scanned in pieces, resuming where
//   the last scan stopped), it is the first blank line, and bytes after it never move it;
// - the verdict on a complete head is the same with or without bytes after it, and the
//   same twice (no hidden state);
// - the health path (GET /healthz, no body) is a check and nothing else;
// - a request is accepted only as the documented form: GET, no body, the path
//   /ip/auto.php, and a query that a separate model of the two accepted orders reads as
//   the same identifier (1..256 bytes after percent-decoding) and the same interval
//   (decimal, 1..2147483647). The target parser agrees with that model on every target;
// - percent-decoding agrees with a byte-at-a-time model, and decoding a text in which
//   every byte is encoded gives the bytes back;
// - the sender is the peer unless the peer is a trusted proxy, and then an address the
//   request names; an address read from text reads the same from its own text form.
//
// Input: byte 0 holds flags (bit 0: the peer is a trusted proxy, bit 1: the peer is IPv6,
// bit 2: the whole 127.0.0.0/8 range is trusted too), bytes 1 and 2 where the bytes are cut
// into three arrivals, then the bytes the client sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "reception/address.h"
#include "reception/head.h"
#include "reception/query.h"
#include "reception/request.h"

namespace venkoip::board {
namespace {

using fuzz::ExactCopy;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Upper(char c) { return HexDigit(c) >= 0 && !(c >= 'a' && c <= 'f'); }

// Bytes the service cannot send as they are, and escapes as %XX with upper-case hex.
bool Escaped(unsigned char byte) { return byte <= 0x20 || byte >= 0x7F; }

// "%" and two upper-case hex digits of such a byte is that byte; every other byte stands for
// itself.
std::string ModelDecode(std::string_view text) {
  std::string bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && text.size() - i >= 3 && Upper(text[i + 1]) && Upper(text[i + 2]) &&
        Escaped(static_cast<unsigned char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])))) {
      bytes += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 3;
    } else {
      bytes += text[i];
      i += 1;
    }
  }
  return bytes;
}

std::optional<std::int32_t> ModelInterval(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 10) return std::nullopt;
  const std::int64_t value = std::stoll(std::string(digits));
  if (value < 1 || value > 2147483647) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The two accepted orders: "siteID=<text>&interval=<digits>", the interval being after the
// last "&interval=", or "interval=<digits>&siteID=<text>".
std::optional<ReportQuery> ModelTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/ip/auto.php?";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view query = target.substr(kPrefix.size());
  std::string_view site_text;
  std::string_view interval_text;
  if (query.starts_with("interval=")) {
    const std::size_t amp = query.find('&');
    if (amp == std::string_view::npos) return std::nullopt;
    interval_text = query.substr(9, amp - 9);
    const std::string_view after = query.substr(amp + 1);
    if (!after.starts_with("siteID=")) return std::nullopt;
    site_text = after.substr(7);
  } else if (query.starts_with("siteID=")) {
    const std::size_t at = query.rfind("&interval=");
    if (at == std::string_view::npos || at < 7) return std::nullopt;
    site_text = query.substr(7, at - 7);
    interval_text = query.substr(at + 10);
  } else {
    return std::nullopt;
  }
  const std::optional<std::int32_t> interval = ModelInterval(interval_text);
  const std::string site = ModelDecode(site_text);
  if (!interval || site.empty() || site.size() > kMaxSiteBytes) return std::nullopt;
  return ReportQuery{site, *interval};
}

bool SameVerdict(const Verdict& a, const Verdict& b) {
  return a.refused == b.refused && a.report.site == b.report.site &&
         a.report.interval == b.report.interval && a.sender == b.sender &&
         a.closes_after == b.closes_after;
}

// An address read from text reads the same from its own text form, which is a fixed point.
void CheckAddressText(std::string_view text) {
  const ExactCopy copy(text);
  const std::optional<IpAddress> address = parse_ip(copy.view());
  if (!address) return;
  const std::string canonical = to_text(*address);
  const std::optional<IpAddress> again = parse_ip(canonical);
  FUZZ_CHECK(again && *again == *address);
  FUZZ_CHECK(to_text(*again) == canonical);
  const std::optional<Cidr> range = parse_cidr(copy.view());
  FUZZ_CHECK(range && range->prefix_bits == 128 && range->contains(*address));
}

void CheckPercentDecoding(std::string_view text) {
  const ExactCopy copy(text);
  const std::string decoded = percent_decode(copy.view());
  FUZZ_CHECK(decoded == ModelDecode(text));
  FUZZ_CHECK(decoded.size() <= text.size());
  // What the service sends for an identifier: bytes it cannot send escaped, the rest as
  // they are. Two identifiers it sends differently decode differently: the bytes come back
  // whenever no "%" escape of its own was already in them.
  std::string encoded;
  for (char c : text) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    if (!Escaped(static_cast<unsigned char>(c))) {
      encoded += c;
      continue;
    }
    encoded += '%';
    encoded += kHex[static_cast<unsigned char>(c) >> 4];
    encoded += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  if (ModelDecode(text) == text) FUZZ_CHECK(percent_decode(ExactCopy(encoded).view()) == text);
}

// The target alone, as parse_report_target sees it, against the model.
void CheckTarget(std::string_view target) {
  const ExactCopy copy(target);
  const auto parsed = parse_report_target(copy.view());
  const std::optional<ReportQuery> model = ModelTarget(target);
  const auto* query = std::get_if<ReportQuery>(&parsed);
  FUZZ_CHECK((query != nullptr) == model.has_value());
  if (query == nullptr) return;
  FUZZ_CHECK(query->site == model->site);
  FUZZ_CHECK(query->interval == model->interval);
}

// The entries of X-Forwarded-For fields, in order, without surrounding blanks.
std::vector<std::string_view> ForwardedEntries(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> entries;
  for (std::string_view value : values) {
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view entry = value.substr(0, comma);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
      entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return entries;
}

// Where the head ends, found over three arrivals as the reception does.
std::size_t LengthInPieces(std::string_view bytes, std::size_t cut1, std::size_t cut2) {
  std::size_t scanned = 0;
  for (std::size_t end : {cut1, cut2, bytes.size()}) {
    const ExactCopy arrived(bytes.substr(0, end));
    const std::size_t length = head_length(arrived.view(), scanned);
    if (length != 0) return length;
    scanned = end;
  }
  return 0;
}

}  // namespace
}  // namespace venkoip::board

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::board;
  venkoip::fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.Byte();
  const std::uint8_t cut_a = input.Byte();
  const std::uint8_t cut_b = input.Byte();
  const std::string_view bytes = input.Rest();

  const IpAddress peer =
      *parse_ip((flags & 2) != 0 ? std::string_view("2001:db8::7") : std::string_view("192.0.2.7"));
  std::vector<Cidr> trusted;
  if ((flags & 1) != 0) trusted.push_back(*parse_cidr(to_text(peer)));
  if ((flags & 4) != 0) trusted.push_back(*parse_cidr("127.0.0.0/8"));

  // The head's end: one scan, three arrivals, and with bytes after it.
  const std::size_t length = head_length(ExactCopy(bytes).view());
  const std::size_t cut1 = std::min<std::size_t>(cut_a, bytes.size());
  const std::size_t cut2 = std::min<std::size_t>(cut1 + cut_b, bytes.size());
  FUZZ_CHECK(LengthInPieces(bytes, cut1, cut2) == length);
  if (length != 0) {
    FUZZ_CHECK(length <= bytes.size() && bytes[length - 1] == '\n');
    FUZZ_CHECK(head_length(ExactCopy(bytes.substr(0, length - 1)).view()) == 0);
  }
  const std::string longer = std::string(bytes) + "\n\r\nGET / HTTP/1.1\r\n\r\n";
  const std::size_t longer_length = head_length(ExactCopy(longer).view());
  // Bytes that are nothing but empty lines (one perhaps cut short) are skipped before the
  // request line that follows them.
  const bool only_empty_lines = leading_empty_lines(longer) >= bytes.size();
  FUZZ_CHECK(length == 0 ? longer_length != 0 &&
                               (only_empty_lines || longer_length <= bytes.size() + 3)
                         : longer_length == length);

  // The judgement of the head (or of all the bytes when no head ends in them).
  const std::string_view head = length != 0 ? bytes.substr(0, length) : bytes;
  const ExactCopy head_copy(head);
  const Verdict verdict = judge_request(head_copy.view(), peer, trusted);
  FUZZ_CHECK(SameVerdict(verdict, judge_request(ExactCopy(head).view(), peer, trusted)));
  if (length != 0 && length < bytes.size()) {
    // What follows the head is not this request's: the reception judges the head alone,
    // and the head with anything after it is no well-formed head.
    const Verdict whole = judge_request(ExactCopy(bytes).view(), peer, trusted);
    FUZZ_CHECK(whole.refused.has_value());
  }

  const std::optional<RequestHead> parsed = parse_head(head_copy.view());
  if (verdict.refused) {
    FUZZ_CHECK(verdict.closes_after && !verdict.health);
  } else if (verdict.health) {
    // The health check: exactly its path, GET without a body; no report, and the
    // connection ends after it.
    FUZZ_CHECK(parsed && parsed->method == "GET" && parsed->target == kHealthPath);
    FUZZ_CHECK(!announces_body(*parsed));
    FUZZ_CHECK(verdict.closes_after && verdict.report.site.empty());
  } else {
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->method == "GET");
    FUZZ_CHECK(!announces_body(*parsed));
    FUZZ_CHECK(verdict.closes_after == closes_after(*parsed));
    FUZZ_CHECK(!verdict.report.site.empty() && verdict.report.site.size() <= kMaxSiteBytes);
    FUZZ_CHECK(verdict.report.interval >= 1);
    const std::optional<ReportQuery> model = ModelTarget(parsed->target);
    FUZZ_CHECK(model && model->site == verdict.report.site &&
               model->interval == verdict.report.interval);
    const std::vector<std::string_view> forwarded = field_values(*parsed, "x-forwarded-for");
    if (trusted.empty() || forwarded.empty()) {
      FUZZ_CHECK(verdict.sender == peer);
    } else {
      // The peer, or an address the forwarded list names.
      bool named = verdict.sender == peer;
      for (std::string_view entry : ForwardedEntries(forwarded)) {
        const std::optional<IpAddress> address = parse_ip(entry);
        named = named || (address && *address == verdict.sender);
      }
      FUZZ_CHECK(named);
    }
  }
  if (parsed) {
    CheckTarget(parsed->target);
    for (std::string_view entry : ForwardedEntries(field_values(*parsed, "X-Forwarded-For"))) {
      CheckAddressText(entry);
    }
  }

  // The parsers on their own, on the raw bytes: any target, any text to decode, any
  // address text.
  const std::string_view first_line = bytes.substr(0, bytes.find('\n'));
  CheckTarget(first_line);
  CheckPercentDecoding(first_line);
  CheckAddressText(first_line);
  return 0;
}
