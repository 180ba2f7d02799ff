// FindSetting against a second reading of the settings file's rules, written for plainness:
// the text cut into lines at every LF, a CR that ends a line dropped, comments and lines
// without '=' skipped, the name compared after lower-casing both, the last line winning.
// Both must agree for the three settings' names and for a name taken from the input; a
// value never holds a LF and is always a piece of the text.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "settings_file.h"

namespace {

std::string Lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return out;
}

std::optional<std::string> Model(const std::string& text, std::string_view name) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  std::optional<std::string> found;
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (Lower(line.substr(0, equals)) == Lower(name)) found = line.substr(equals + 1);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fuzzer's buffer is exactly the text, so a read past its end is caught.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string copy(text);
  std::vector<std::string> names = {"siteID", "host", "interval"};
  // The first line's name, whatever it is, so that the fuzzer can reach any name.
  names.emplace_back(text.substr(0, text.find_first_of("=\n")));
  for (const std::string& name : names) {
    const std::optional<std::string> value = venkoip::FindSetting(text, name);
    FUZZ_CHECK(value == Model(copy, name));
    if (value) {
      FUZZ_CHECK(value->find('\n') == std::string::npos);
      FUZZ_CHECK(text.find(*value) != std::string_view::npos);
    }
  }
  return 0;
}
