/*
 * Strips trailing control characters, spaces, dots and DEL, so "Denied.\r\n" gives "Denied".
 */
#include "platform/system_text.h"

namespace venkoip {

std::string TrimSystemText(std::string text) {
  while (!text.empty()) {
    // Unsigned, so bytes from 0x80 up do not compare as negative and are kept.
    const auto last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    text.pop_back();
  }
  return text;
}

}  // namespace venkoip
