/*
 * Cuts the raw text at '&' and each piece at its first '=' before decoding either side, so an
 * escaped %26 or %3D becomes data inside a name or value and never a separator.
 */
#include "web/form.h"

namespace venkoip::board {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeFormComponent(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && text.size() - i >= 3 && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a literal '+'; the result is not looked at again, so it does
      // not become a space.
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

FormFields DecodeForm(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // Without a further '&' the whole rest goes: npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(DecodeFormComponent(piece), std::string());
    } else {
      fields.emplace_back(DecodeFormComponent(piece.substr(0, eq)),
                          DecodeFormComponent(piece.substr(eq + 1)));
    }
  }
  return fields;
}

}  // namespace venkoip::board
