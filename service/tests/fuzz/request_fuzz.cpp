// Composition of the report request for any site identifier and host text. The report
// cycle builds the URL "/ip/auto.php?siteID=<site>&interval=<minutes>"; whatever the site
// identifier's bytes, the request must be one well-formed request line (GET, a target made
// only of bytes that may stand in a request line, HTTP/1.1, CR LF), then only the
// documented header lines, then the empty line and nothing else. The target is what a
// byte-at-a-time model of the documented changes gives (a backslash sent as "/", the URL
// cut at "#", bytes that cannot stand in a request line percent-encoded, every other
// byte, "&", "%" and "=" included, unchanged), and a server that percent-decodes the query
// sees what it would see in the unencoded query. A host text with a control character is
// never sent; any other goes into the Host line byte for byte. The host's reading as an
// address without lookup is checked against a model too.
//
// Input: byte 0 holds the credential flags (bit 0 server, bit 1 proxy), byte 1 the host's
// length, then the host, then four bytes for the minutes, then the site identifier.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http_request.h"

namespace venkoip::http {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool StandsInRequestLine(unsigned char c) { return c > 0x20 && c < 0x7F; }

// The documented changes, one byte at a time.
std::string ModelTarget(std::string_view url) {
  std::string target;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '#') break;
    if (c == '\\') {
      target += '/';
    } else if (StandsInRequestLine(byte)) {
      target += c;
    } else {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0x0F];
    }
  }
  return target;
}

// The URL as the documented changes leave it before any encoding.
std::string Unencoded(std::string_view url) {
  std::string text(url.substr(0, url.find('#')));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What a server that percent-decodes a query makes of it: every "%" followed by two hex
// digits is that byte, everything else stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::string Base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      text += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return text;
}

std::vector<std::string_view> SplitCrlf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  FUZZ_CHECK(text.empty());  // the request ends with CR LF
  return lines;
}

std::optional<std::uint32_t> ModelAddress(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (lower == "localhost") return 0x7F000001u;
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? host.npos : dot - at);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    if (part.size() > 10) return std::nullopt;
    parts.push_back(std::stoull(std::string(part)));
    if (parts.back() > 0xFFFFFFFFu || parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    address += parts[i] << (24 - 8 * i);
  }
  const std::uint64_t room = std::uint64_t{1} << (32 - 8 * (parts.size() - 1));
  if (parts.back() >= room) return std::nullopt;
  return static_cast<std::uint32_t>(address + parts.back());
}

void CheckRequest(std::string_view site, std::string_view host, std::int32_t minutes,
                  const RequestOptions& options) {
  const std::string prefix = "/ip/auto.php?siteID=";
  const std::string suffix = "&interval=" + std::to_string(minutes);
  const std::string url = prefix + std::string(site) + suffix;
  const std::string target = RequestTarget(url);
  FUZZ_CHECK(target == ModelTarget(url));
  for (char c : target) {
    FUZZ_CHECK(StandsInRequestLine(static_cast<unsigned char>(c)) && c != '\\' && c != '#');
  }
  FUZZ_CHECK(target.compare(0, prefix.size(), prefix) == 0);

  // The query as a decoding server sees it is the query as composed, after the documented
  // changes; without a "%" of the site's own, decoding gives back exactly those bytes.
  const std::string sent_query = target.substr(target.find('?') + 1);
  const std::string unencoded = Unencoded(url);
  const std::string plain_query = unencoded.substr(unencoded.find('?') + 1);
  const std::string decoded = PercentDecode(sent_query);
  FUZZ_CHECK(decoded == PercentDecode(plain_query));
  if (site.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == plain_query);
  if (site.find('#') == std::string_view::npos) {
    FUZZ_CHECK(plain_query == "siteID=" + Unencoded(site) + suffix);
  }

  const bool host_refused = HasControlCharacter(host);
  bool has_control = false;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    has_control = has_control || byte < 0x20 || byte == 0x7F;
  }
  FUZZ_CHECK(host_refused == has_control);

  const std::string request = ComposeRequest(target, host, options);
  const std::string request_line = "GET " + target + " HTTP/1.1";
  FUZZ_CHECK(request.compare(0, request_line.size() + 2, request_line + "\r\n") == 0);
  if (host_refused) return;  // never sent: the client fails such a host before connecting

  std::vector<std::string> expected = {request_line, "Host: " + std::string(host),
                                       "Accept: text/html, */*",
                                       "User-Agent: Mozilla/3.0 (compatible; Indy Library)"};
  if (options.server_credentials) expected.push_back("Authorization: Basic " + Base64(":"));
  if (options.proxy_credentials) expected.push_back("Proxy-Authorization: Basic " + Base64(":"));
  expected.emplace_back();  // the empty line that ends the request
  const std::vector<std::string_view> lines = SplitCrlf(request);
  FUZZ_CHECK(lines.size() == expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == expected[i]);
  // No bare CR or LF anywhere: each line above is one line on the wire.
  for (std::string_view line : lines) {
    FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
  }
}

}  // namespace
}  // namespace venkoip::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::http;
  venkoip::fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.Byte();
  const RequestOptions options{(flags & 1) != 0, (flags & 2) != 0};
  const std::string_view host = input.Bytes(input.Byte());
  std::uint32_t raw_minutes = 0;
  for (int i = 0; i < 4; ++i) raw_minutes = raw_minutes << 8 | input.Byte();
  // The report cycle sends only intervals of 1 minute or more.
  const auto minutes = static_cast<std::int32_t>(raw_minutes % 0x7FFFFFFFu + 1);
  const std::string_view site = input.Rest();

  CheckRequest(site, host, minutes, options);

  // Any bytes as a whole URL, in an exactly sized block: the target's word-at-a-time scan
  // must not read past its end and must agree with the model at every alignment.
  const venkoip::fuzz::ExactCopy url(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(RequestTarget(url.view()) == ModelTarget(url.view()));

  const venkoip::fuzz::ExactCopy host_copy(host);
  FUZZ_CHECK(AddressWithoutLookup(host_copy.view()) == ModelAddress(host_copy.view()));
  return 0;
}
