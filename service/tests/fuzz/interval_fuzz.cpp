// ParseInterval against a second reading of the conversion table, written for plainness
// rather than speed: leading spaces, one sign, then either a hexadecimal form of at most
// eight significant digits (the rule "the value before each digit is at most 0FFFFFFF"
// allows exactly that), taken as a 32-bit pattern and negated modulo 2^32 under "-", or a
// decimal form of at most ten significant digits (likewise "at most 214748364 before each
// digit"), range-checked in 64-bit arithmetic. Both must agree on every text: the same
// value, or both refusing with the message that carries the text unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "fuzz_support.h"
#include "settings.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::int32_t> Model(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;  // empty, or spaces only
  text.remove_prefix(start);
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);

  bool hex = false;
  if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
    hex = true;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    hex = true;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  const std::int64_t base = hex ? 16 : 10;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return std::nullopt;
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text.size() > (hex ? 8u : 10u)) return std::nullopt;

  std::int64_t value = 0;
  for (char c : text) value = value * base + HexDigit(c);
  constexpr std::int64_t k2To31 = std::int64_t{1} << 31;
  constexpr std::int64_t k2To32 = std::int64_t{1} << 32;
  if (hex) {
    // The eight hex digits are the 32-bit pattern; "-" negates modulo 2^32.
    if (value >= k2To31) value -= k2To32;
    if (negative) value = -value;
    if (value == k2To31) value = -k2To31;
    return static_cast<std::int32_t>(value);
  }
  if (negative) value = -value;
  if (value < -k2To31 || value > k2To31 - 1) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fuzzer's buffer is exactly the text, so a read past its end is caught.
  const char* text = reinterpret_cast<const char*>(data);
  const std::optional<std::int32_t> expected = Model(std::string_view(text, size));
  const std::string message = "'" + std::string(text, size) + "' is not a valid integer value";
  try {
    const std::int32_t value = venkoip::ParseInterval(text, size);
    FUZZ_CHECK(expected.has_value());
    FUZZ_CHECK(value == *expected);
  } catch (const venkoip::EConvertError& e) {
    FUZZ_CHECK(!expected.has_value());
    FUZZ_CHECK(e.Message() == message);
  }
  // The overload over a whole string reads the same way (refusals are not repeated: each
  // raised exception costs more than the rest of the run under AddressSanitizer).
  if (expected) FUZZ_CHECK(venkoip::ParseInterval(std::string(text, size)) == *expected);
  return 0;
}
