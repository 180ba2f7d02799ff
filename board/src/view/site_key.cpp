#include "view/text.h"

namespace venkoip::board {

namespace {

// Kept bare in a key. '~' is not: it marks the key of an identifier that is one or two dots.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// "." and ".." (and their %2E forms) are path segments a browser or an HTTP client removes
// before it sends the request, so these two identifiers get keys of their own.
bool DotSegment(std::string_view bytes) { return bytes == "." || bytes == ".."; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string SiteKey(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (DotSegment(bytes)) {
    std::string key(1, '~');
    key.append(bytes);
    return key;
  }
  std::string key;
  key.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // A key never begins with '-': the command hook gets it as an argument, where a
    // leading '-' would be taken for an option by many a program (logger, mail, echo).
    if (Unreserved(byte) && !(c == '-' && key.empty())) {
      key += c;
    } else {
      key += '%';
      key += kHex[byte >> 4];
      key += kHex[byte & 0x0F];
    }
  }
  return key;
}

std::optional<std::string> DecodeSiteKey(std::string_view key) {
  if (key.starts_with('~')) {
    key.remove_prefix(1);
    if (!DotSegment(key)) return std::nullopt;
    return std::string(key);
  }
  std::string bytes;
  bytes.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '%') {
      if (key.size() - i < 3) return std::nullopt;
      const int high = HexValue(key[i + 1]);
      const int low = HexValue(key[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (Unreserved(static_cast<unsigned char>(c))) {
      bytes += c;
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace venkoip::board
