/*
 * Checks how ParseInterval turns text into a signed 32-bit integer or refuses it with
 * EConvertError. Accepted text is optional blanks, at most one sign, an optional hex prefix ($, x,
 * X, 0x or 0X) and then digits up to the very end. Decimal values must fit the signed range, while
 * hex may fill all 32 bits and wraps to negative. One table drives the pointer-and-size and the
 * string overload alike, and further tests cover the message text and the values next to the
 * limits.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors.h"
#include "settings.h"

namespace venkoip {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct IntervalCase {
  const char* label;
  // A std::string rather than a C string, since some rows contain zero bytes that must count
  // towards the length.
  std::string text;
  std::optional<std::int32_t> expected;  // nullopt: the text is refused
};

// Texts with a zero byte inside need their length spelled out.
std::string Bytes(const char* data, std::size_t size) { return std::string(data, size); }

// The limit rows probe the step before the last digit. For 0x0FFFFFFF0 the value so far,
// 0x0FFFFFFF, times 16 still fits 32 bits and gives 0xFFFFFFF0, or -16; 0x10000000 times 16 is
// 2^32 and is refused. A minus applies after the wrap, so -$FFFFFFFF is 1 and -$80000000 stays the
// minimum. Literals such as "\xA0" "15" are split because a hex escape would otherwise swallow the
// digits after it.
const std::vector<IntervalCase>& Cases() {
  static const std::vector<IntervalCase> cases = {
      // The documented table.
      {"plain decimal", "15", 15},
      {"one leading blank", " 15", 15},
      {"trailing blank", "15 ", std::nullopt},
      {"plus sign", "+15", 15},
      {"leading zero is not octal", "015", 15},
      {"zero", "0", 0},
      {"negative", "-5", -5},
      {"blank between sign and digits", "- 5", std::nullopt},
      {"dollar hex", "$F", 15},
      {"0x hex with leading zero digit", "0x0F", 15},
      {"x hex", "x10", 16},
      {"negated dollar hex", "-$A", -10},
      {"eight hex F wrap to -1", "$FFFFFFFF", -1},
      {"dollar alone", "$", std::nullopt},
      {"decimal point", "1.5", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"decimal maximum", "2147483647", kMax},
      {"decimal maximum plus one", "2147483648", std::nullopt},
      {"decimal minimum", "-2147483648", kMin},
      {"eleven nines", "99999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"tab before digits", "\t15", std::nullopt},

      // Blanks and signs.
      {"several leading blanks", "    7", 7},
      {"blanks only", "   ", std::nullopt},
      {"blank then sign", " -5", -5},
      {"minus alone", "-", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"blank and minus only", " -", std::nullopt},
      {"two minus signs", "--5", std::nullopt},
      {"plus then minus", "+-5", std::nullopt},
      {"plus zero", "+0", 0},
      {"minus zero", "-0", 0},
      {"sign after digits", "5-", std::nullopt},
      {"newline before digits", "\n15", std::nullopt},
      {"trailing newline", "15\n", std::nullopt},
      {"non-breaking space (8-bit) before digits", "\xA0" "15", std::nullopt},

      // Decimal limits.
      {"decimal minimum minus one", "-2147483649", std::nullopt},
      {"value before last digit above 214748364", "2147483650", std::nullopt},
      {"2^32 - 1 does not wrap", "4294967295", std::nullopt},
      {"2^32 does not wrap", "4294967296", std::nullopt},
      {"ten digits below the maximum", "1999999999", 1999999999},
      {"leading zeros before the maximum", "000000000002147483647", kMax},
      {"leading zeros before the minimum", "-0000000002147483648", kMin},
      {"many zeros", "0000000000000000000000", 0},
      {"plus maximum", "+2147483647", kMax},
      {"plus maximum plus one", "+2147483648", std::nullopt},

      // Hexadecimal forms and their limits.
      {"upper X prefix", "X1f", 31},
      {"0X prefix", "0X1F", 31},
      {"lower-case digits", "0xff", 255},
      {"mixed-case digits", "$aBc", 0xABC},
      {"hex maximum positive", "$7FFFFFFF", kMax},
      {"hex 8 and seven zeros is the minimum", "$80000000", kMin},
      {"negated hex minimum stays the minimum", "-$80000000", kMin},
      {"negated eight F", "-$FFFFFFFF", 1},
      {"negated one", "-$1", -1},
      {"plus before hex", "+x10", 16},
      {"blank before hex", "  $10", 16},
      {"nine hex digits", "$100000000", std::nullopt},
      {"leading zeros in hex", "$000000001", 1},
      {"leading zeros before eight F", "$00000000FFFFFFFF", -1},
      {"0x0FFFFFFF", "0x0FFFFFFF", 0x0FFFFFFF},
      {"0x0FFFFFFF then one more digit", "0x0FFFFFFF0", static_cast<std::int32_t>(0xFFFFFFF0u)},
      {"0x10000000", "0x10000000", 0x10000000},
      {"0x10000000 then one more digit", "0x100000000", std::nullopt},
      {"0x alone", "0x", std::nullopt},
      {"x alone", "x", std::nullopt},
      {"minus 0x alone", "-0x", std::nullopt},
      {"hex letter beyond F", "$FG", std::nullopt},
      {"blank after dollar", "$ F", std::nullopt},
      {"trailing blank after hex", "$F ", std::nullopt},
      {"sign after hex prefix", "0x-1", std::nullopt},
      {"two hex prefixes", "$x1", std::nullopt},
      {"0x after dollar", "$0x1", std::nullopt},
      {"zero zero x", "00x1", std::nullopt},
      {"h suffix", "0Fh", std::nullopt},

      // Other characters.
      {"exponent", "1e3", std::nullopt},
      {"thousands separator", "1,000", std::nullopt},
      {"blank inside digits", "1 000", std::nullopt},
      {"zero byte inside", Bytes("1\0" "5", 3), std::nullopt},
      {"trailing zero byte", Bytes("15\0", 3), std::nullopt},
      {"8-bit superscript one", "\xB9", std::nullopt},
      {"full-width digit (UTF-8)", "\xEF\xBC\x91", std::nullopt},
  };
  return cases;
}

// Joins std::string values, so a zero byte in the text does not cut the expected message short.
std::string ExpectedMessage(const std::string& text) {
  return "'" + text + "' is not a valid integer value";
}

TEST(ParseInterval, TableOfTexts) {
  for (const IntervalCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    // An exactly sized heap buffer: reading one byte past the text is caught by
    // AddressSanitizer (a zero-length allocation is a valid pointer with no readable byte).
    std::unique_ptr<char[]> buffer(new char[c.text.size()]);
    // No terminating zero is copied, so the size argument alone tells the parser where the text
    // ends.
    std::copy(c.text.begin(), c.text.end(), buffer.get());

    if (c.expected) {
      EXPECT_EQ(ParseInterval(buffer.get(), c.text.size()), *c.expected);
      EXPECT_EQ(ParseInterval(c.text), *c.expected);
      continue;
    }
    // A try block instead of EXPECT_THROW, because the caught object is needed to check its
    // message and class name. ADD_FAILURE runs only if the call returns normally.
    try {
      ParseInterval(buffer.get(), c.text.size());
      ADD_FAILURE() << "accepted a text that must be refused";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), ExpectedMessage(c.text));
      EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
    // The string overload must refuse the same text as the buffer call above.
    EXPECT_THROW(ParseInterval(c.text), EConvertError);
  }
}

// The message carries the whole text unchanged, blanks and zero bytes included.
TEST(ParseInterval, MessageCarriesTheTextUnchanged) {
  struct MessageCase {
    const char* label;
    std::string text;
    // Written out in full in each row instead of built by ExpectedMessage, so a mistake in that
    // helper cannot hide here.
    std::string message;
  };
  const MessageCase cases[] = {
      {"letters", "abc", "'abc' is not a valid integer value"},
      {"empty", "", "'' is not a valid integer value"},
      {"trailing blank", "15 ", "'15 ' is not a valid integer value"},
      {"leading blanks and tab", "  \t1", "'  \t1' is not a valid integer value"},
      {"too large", "2147483648", "'2147483648' is not a valid integer value"},
      {"zero byte", Bytes("1\0" "2", 3), std::string("'1") + '\0' + "2' is not a valid integer value"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      ParseInterval(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
      // what() is read as a C string and ends at the first zero byte, so the expected text is cut
      // the same way through c_str(): for the zero byte row both sides are '1 with its opening
      // quote.
      EXPECT_EQ(std::string(e.what()), std::string(c.message.c_str()));
    }
  }
}

// Every decimal text from -2^31 - 2 to -2^31 + 2 and around +2^31 - 1, written with and
// without leading zeros, either parses to its value or is refused exactly at the limits.
TEST(ParseInterval, DecimalNeighbourhoodOfTheLimits) {
  // The bases are 64-bit because base - 2 at kMin and base + 2 at kMax would overflow 32 bits.
  for (std::int64_t base : {std::int64_t{kMin}, std::int64_t{kMax}, std::int64_t{0}}) {
    for (std::int64_t v = base - 2; v <= base + 2; ++v) {
      for (const char* zeros : {"", "000"}) {
        // The sign goes in first so that the zeros land between it and the digits: -2 with "000"
        // becomes -0002.
        std::string text = v < 0 ? "-" : "";
        text.append(zeros);
        // Negating v is harmless in 64 bits, even for values below kMin.
        text.append(std::to_string(v < 0 ? -v : v));
        SCOPED_TRACE(text);
        // Around kMax, 2147483645 to 2147483647 must parse, while 2147483648 and 2147483649 must
        // throw; around 0 nothing is refused.
        if (v < kMin || v > kMax) {
          EXPECT_THROW(ParseInterval(text), EConvertError);
        } else {
          EXPECT_EQ(ParseInterval(text), v);
        }
      }
    }
  }
}

}  // namespace
}  // namespace venkoip
