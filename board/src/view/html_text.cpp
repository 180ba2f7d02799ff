/*
 * Turns bytes, spans and times into text that can go straight into markup. HtmlText makes the
 * bytes valid UTF-8, swaps control characters and leaves escaping to HtmlEscape as the last step;
 * TimeElement escapes its own text, so it must be given plain text. RelativeText adds the
 * direction to what DurationText says about the size.
 */
#include "view/html_text.h"

#include "view/text.h"

namespace venkoip::board {

std::string HtmlEscape(std::string_view utf8) {
  std::string out;
  // An eighth of spare room is only an estimate to save regrowth; the string still grows if more
  // is needed.
  out.reserve(utf8.size() + utf8.size() / 8);
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlText(std::string_view bytes) {
  const std::string text = Utf8Text(bytes);
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // U+2400 + byte (U+2421 for DEL) in UTF-8: E2 90 80+x.
      const unsigned picture = byte == 0x7F ? 0x21 : byte;
      // A tab, 0x09, becomes E2 90 89, which is U+2409, and DEL becomes E2 90 A1.
      shown += '\xE2';
      shown += '\x90';
      shown += static_cast<char>(0x80 + picture);
    } else {
      shown += c;
    }
  }
  return HtmlEscape(shown);
}

namespace {

// Two units, the smaller left out when it is zero ("2 h 5 min", "3 d"). Built by appending:
// GCC 12 at -O3 misreads `a + (cond ? " " + b : "")` as an overlapping copy (-Wrestrict).
std::string TwoUnits(std::int64_t big, const char* big_unit, std::int64_t small,
                     const char* small_unit) {
  std::string text = std::to_string(big);
  text += big_unit;
  if (small != 0) {
    text += ' ';
    text += std::to_string(small);
    text += small_unit;
  }
  return text;
}

}  // namespace

std::string DurationText(std::int64_t ms) {
  if (ms < 0) ms = -ms;
  const std::int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s";
  const std::int64_t min = s / 60;
  if (min < 60) return std::to_string(min) + " min";
  const std::int64_t h = min / 60;
  if (h < 24) return TwoUnits(h, " h", min % 60, " min");
  // Everything is rounded down: 76 h 59 min gives "3 d 4 h".
  return TwoUnits(h / 24, " d", h % 24, " h");
}

std::string RelativeText(TimeMs time, TimeMs now) {
  const std::int64_t delta = now - time;
  // Both bounds are exclusive, so exactly 1000 ms already reads "1 s ago".
  if (delta > -1000 && delta < 1000) return "just now";
  return delta > 0 ? DurationText(delta) + " ago" : "in " + DurationText(delta);
}

std::string TimeElement(TimeMs time, std::string_view text, std::string_view css_class) {
  const std::string stamp = Rfc3339(time);
  std::string out = "<time datetime=\"" + stamp + "\" title=\"" + stamp + "\"";
  if (!css_class.empty()) out += " class=\"" + HtmlEscape(css_class) + "\"";
  return out + ">" + HtmlEscape(text) + "</time>";
}

}  // namespace venkoip::board
