#pragma once
// Text for the board's HTML and SVG: identifiers and addresses escaped so that whatever bytes
// a client sent are shown as text in element content, in quoted attributes and in SVG, and
// durations in words. Pure functions, total on any input.

#include <cstdint>
#include <string>
#include <string_view>

#include "sites/site.h"

namespace venkoip::board {

// Valid UTF-8 escaped for HTML and SVG text and for double- or single-quoted attributes:
// & < > " ' become character references.
std::string HtmlEscape(std::string_view utf8);

// Client bytes (an identifier, an address) as HTML text: Utf8Text (U+FFFD for ill-formed
// bytes), then each control character (U+0000-U+001F, U+007F) as its visible control
// picture (U+2400-U+241F, U+2421) so it can neither vanish nor break a line, then escaped.
std::string HtmlText(std::string_view bytes);

// A span of time in words: "45 s", "3 min", "2 h 5 min", "3 d 4 h". Negative spans are
// taken as their size.
std::string DurationText(std::int64_t ms);

// "3 min ago" for a time before `now`, "in 3 min" for one after it, "just now" within 1 s.
std::string RelativeText(TimeMs time, TimeMs now);

// <time datetime="RFC 3339" title="RFC 3339">text</time>: machine-readable UTC that the
// page's script shows in the viewer's time zone. `text` is escaped here.
std::string TimeElement(TimeMs time, std::string_view text, std::string_view css_class = {});

}  // namespace venkoip::board
