#include "http_request.h"

#include <cstring>


namespace venkoip::http {
namespace {

constexpr bool MustEncode(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

// Bytes that go into the target unchanged, as a table: the check runs for every byte of
// every report.
constexpr struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0; c < 256; ++c) plain[c] = c != '\\' && !MustEncode(static_cast<unsigned char>(c));
  }
} kPlainBytes;

}  // namespace

// Whether any of the eight bytes of a word has to be changed (below 0x21, 0x7F and above,
// or a backslash). The checks are the well-known "has a byte below n / equal to c" word
// tricks; a report URL rarely holds such a byte, so most of it is checked eight bytes at
// a time. A false alarm would only send the word through the byte loop.
bool AnyToChange(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  return ((word & kHighs) | below(word, 0x21) | below(word ^ (kOnes * 0x7F), 1) |
          below(word ^ (kOnes * '\\'), 1)) != 0;
}

std::string RequestTarget(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  url = url.substr(0, url.find('#'));
  std::string target;
  target.reserve(url.size() + 16);
  // Runs of bytes that go unchanged are copied in one piece.
  std::size_t run = 0;
  const auto change = [&](std::size_t i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (kPlainBytes.plain[byte]) return;
    target.append(url.data() + run, i - run);
    run = i + 1;
    if (byte == '\\') {
      target += '/';
    } else {
      const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
      target.append(escape, 3);
    }
  };
  std::size_t i = 0;
  for (; i + 8 <= url.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, url.data() + i, 8);
    if (!AnyToChange(word)) continue;
    for (std::size_t j = i; j < i + 8; ++j) change(j);
  }
  for (; i < url.size(); ++i) change(i);
  target.append(url.data() + run, url.size() - run);
  return target;
}

std::string ComposeRequest(std::string_view target, std::string_view host,
                           const RequestOptions& options) {
  // Base64 of ":" (an empty user name and an empty password joined by a colon).
  static constexpr std::string_view kEmptyCredentials = "Basic Og==";
  std::string request;
  request.reserve(target.size() + host.size() + 128);
  request.append("GET ").append(target).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(host).append("\r\n");
  request.append("Accept: text/html, */*\r\n");
  request.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
  if (options.server_credentials) {
    request.append("Authorization: ").append(kEmptyCredentials).append("\r\n");
  }
  if (options.proxy_credentials) {
    request.append("Proxy-Authorization: ").append(kEmptyCredentials).append("\r\n");
  }
  request.append("\r\n");
  return request;
}

std::optional<std::uint32_t> AddressWithoutLookup(std::string_view host) {
  static constexpr std::string_view kLocalhost = "localhost";
  if (host.size() == kLocalhost.size()) {
    bool same = true;
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
      same = same && c == kLocalhost[i];
    }
    if (same) return 0x7F000001u;
  }
  std::uint64_t parts[4];
  std::size_t count = 0;
  std::uint64_t part = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    const char c = i < host.size() ? host[i] : '.';
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<std::uint64_t>(c - '0');
      if (part > 0xFFFFFFFFu) return std::nullopt;
      digits = true;
    } else if (c == '.' && digits && count < 4) {
      parts[count++] = part;
      part = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const int last_bits = 32 - 8 * static_cast<int>(count - 1);
  if (last_bits < 32 && parts[count - 1] >> last_bits != 0) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts[count - 1]);
}

bool HasControlCharacter(std::string_view host) {
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace venkoip::http
