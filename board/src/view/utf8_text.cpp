#include "view/text.h"

namespace venkoip::board {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The range the second byte of a sequence must fall in, by its lead byte (Unicode's table of
// well-formed UTF-8 byte sequences); the bytes after it are always 80..BF. Returns the
// sequence's length, or 0 when the byte cannot start a sequence.
int SequenceOf(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) { low = 0xA0; return 3; }      // no overlong forms
  if (lead == 0xED) { high = 0x9F; return 3; }     // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return 3;
  if (lead == 0xF0) { low = 0x90; return 4; }      // no overlong forms
  if (lead == 0xF4) { high = 0x8F; return 4; }     // nothing above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return 4;
  return 0;
}

}  // namespace

std::string Utf8Text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char low = 0;
    unsigned char high = 0;
    const int length = SequenceOf(static_cast<unsigned char>(bytes[i]), low, high);
    if (length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; the first that does not ends the subpart and
    // starts the next look, so it is never swallowed by the replacement.
    std::size_t taken = 1;
    while (static_cast<int>(taken) < length && i + taken < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i + taken]);
      if (byte < low || byte > high) break;
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    if (static_cast<int>(taken) == length) {
      text.append(bytes.substr(i, taken));
    } else {
      text += kReplacement;
    }
    i += taken;
  }
  return text;
}

std::string PrometheusLabelValue(std::string_view bytes) {
  const std::string text = Utf8Text(bytes);
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\n': escaped += "\\n"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace venkoip::board
