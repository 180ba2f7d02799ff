#pragma once
// The text of the reporter's settings file on Linux: lines of NAME=VALUE, so that
// configuration tools write it without surprises. Pure: parsed from bytes in memory.

#include <optional>
#include <string>
#include <string_view>

namespace venkoip {

// The value that the text gives the setting `name`, or nothing when no line sets it.
// - Lines end at LF; a CR that ends a line is part of the line end, so a file saved with
//   Windows line ends reads the same.
// - An empty line, and a line whose first byte is '#', set nothing.
// - Every other line is split at its first '='; the value is the rest of the line exactly
//   as written (blanks, quotes, '=' and '#' included: there is no quoting and no escape).
//   A line without '=' sets nothing.
// - Names compare without regard to ASCII case, as the registry's value names do; when
//   several lines set one name, the last one counts.
std::optional<std::string> FindSetting(std::string_view text, std::string_view name);

}  // namespace venkoip
