#pragma once
// The identifier and time in every text form the board shows. Pure functions over bytes,
// total on any input (no exception, no allocation beyond the result), so they are tested
// from memory and can be fuzzed.

#include <optional>
#include <string>
#include <string_view>

#include "sites/site.h"

namespace venkoip::board {

// The bytes as UTF-8 text: well-formed sequences are kept; each maximal ill-formed subpart
// (a lone byte that cannot start a sequence, or the start of a sequence cut short) becomes
// one U+FFFD, Unicode's recommended practice and what browsers do. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
std::string Utf8Text(std::string_view bytes);

// The lossless form that names a site in URLs: A-Z a-z 0-9 - . _ are kept, every other
// byte is %XX with upper-case hex, and so is a leading '-' (%2D), so that a key passed as a
// program's argument is never an option; the identifiers "." and ".." are "~." and "~..",
// since a browser resolves a path segment "." or ".." (even written %2E) before it sends a
// request. A bare leading '-' is still decoded, as keys were written before.
std::string SiteKey(std::string_view bytes);

// The inverse of SiteKey, accepting either case of hex digits (a client may normalise).
// nullopt for a '%' not followed by two hex digits or for a byte that SiteKey never leaves
// bare, so that a site has exactly one key up to hex case.
std::optional<std::string> DecodeSiteKey(std::string_view key);

// RFC 3339 in UTC with whole seconds: "2026-12-14T00:05:11Z".
std::string Rfc3339(TimeMs time);

// A Prometheus label value (without the quotes): UTF-8 as Utf8Text makes it, then
// backslash, double quote and line feed escaped as \\ \" \n.
std::string PrometheusLabelValue(std::string_view bytes);

}  // namespace venkoip::board
