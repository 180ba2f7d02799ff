/*
 * Builds the text of an HTTP GET and reads numeric hosts without a name lookup, using string work
 * alone and no shared state. ComposeRequest copies target and host unchanged, so a raw URL has to
 * go through RequestTarget first, and HasControlCharacter can screen the host.
 */
#include "http_request.h"

#include <vector>

namespace venkoip::http {
namespace {

bool MustEncode(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

}  // namespace

std::string RequestTarget(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // With no '#', find returns npos and substr keeps the whole text.
  url = url.substr(0, url.find('#'));
  std::string target;
  target.reserve(url.size());
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // '%' is not encoded, so escapes already in the URL survive: "a b%20" becomes "a%20b%20".
    if (c == '\\') {
      target += '/';
    } else if (MustEncode(byte)) {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0x0F];
    } else {
      target += c;
    }
  }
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
  // The empty line ends the headers; no body follows.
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
  std::vector<std::uint64_t> parts;
  std::uint64_t part = 0;
  bool digits = false;
  // The extra pass past the end acts as a closing dot that stores the last part. An empty host or
  // part, as in "1..2" or "1.", meets a dot without digits and fails, so parts is never empty
  // below.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    const char c = i < host.size() ? host[i] : '.';
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after each digit keeps the 64-bit product from wrapping.
      if (part > 0xFFFFFFFFu) return std::nullopt;
      digits = true;
    } else if (c == '.' && digits && parts.size() < 4) {
      parts.push_back(part);
      part = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  const std::size_t count = parts.size();
  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  // For "127.1", count is 2: 127 goes to the top byte, 24 bits remain for 1, and the result is
  // 0x7F000001.
  const int last_bits = 32 - 8 * static_cast<int>(count - 1);
  if (last_bits < 32 && parts.back() >> last_bits != 0) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts.back());
}

bool HasControlCharacter(std::string_view host) {
  for (char c : host) {
    // Unsigned, so bytes from 0x80 up don't compare as negative and pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace venkoip::http
