// The identifier's and time's text forms, from memory. Each input is copied into a heap
// buffer of exactly its size, so reading one byte past it fails under AddressSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "view/text.h"

namespace venkoip::board {
namespace {

// Holds a copy of `bytes` with nothing after it.
class Exact {
 public:
  explicit Exact(const std::string& bytes)
      : data_(new char[bytes.size() == 0 ? 1 : bytes.size()]), size_(bytes.size()) {
    bytes.copy(data_.get(), size_);
  }
  std::string_view view() const { return std::string_view(data_.get(), size_); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

std::string B(const char* bytes, std::size_t size) { return std::string(bytes, size); }
#define BYTES(literal) B(literal, sizeof(literal) - 1)

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Text, KeepsWellFormedTextAndReplacesEachIllFormedSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "site-1", "site-1"},
      {"NUL is a character", BYTES("a\0b"), BYTES("a\0b")},
      {"two bytes", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", R, R},
      {"0xFF", "\xFF", R},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead byte F5", "\xF5\x80", R + R},
      {"cut short at the end", "a\xE2\x82", "a" + R},
      {"cut short before ASCII", "\xE2\x82" "A", R + "A"},
      {"cut short before a full sequence", "\xF0\x9F\x98\xF0\x9F\x98\x80",
       R + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8Text(Exact(c.bytes).view()), c.text);
  }
}

TEST(SiteKey, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
  struct Case {
    std::string bytes;
    const char* key;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._", "AZaz09-._"},
      {"~", "%7E"},
      // Dot segments, which a browser would resolve away, and what merely starts like them.
      {".", "~."},
      {"..", "~.."},
      {"...", "..."},
      {"./a", ".%2Fa"},
      // A key is never taken for an option where a hook gets it as an argument.
      {"-rf", "%2Drf"},
      {"--", "%2D-"},
      {"a-", "a-"},
      {" ", "%20"},
      {"/", "%2F"},
      {"%", "%25"},
      {"+&=?#", "%2B%26%3D%3F%23"},
      {BYTES("\0"), "%00"},
      {"\xFF", "%FF"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"<script>", "%3Cscript%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SiteKey(Exact(c.bytes).view()), c.key);
    EXPECT_EQ(DecodeSiteKey(Exact(c.key).view()), c.bytes);
  }
}

TEST(SiteKey, ABareLeadingDashStillDecodes) {
  EXPECT_EQ(DecodeSiteKey("-rf"), "-rf");
  EXPECT_EQ(DecodeSiteKey("%2drf"), "-rf");
}

TEST(SiteKey, EveryByteRoundTrips) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string bytes(1, static_cast<char>(byte));
    const std::string key = SiteKey(bytes);
    EXPECT_TRUE(key.size() == 1 || key.size() == 3 || key == "~.") << byte;
    EXPECT_EQ(DecodeSiteKey(key), bytes) << byte;
  }
}

TEST(SiteKey, DecodingAcceptsLowerCaseHexAndRefusesWhatNoKeyHolds) {
  EXPECT_EQ(DecodeSiteKey("%2f%c3%A9"), "/\xC3\xA9");
  for (const char* key : {"%", "%2", "a%", "%zz", "%%41", "%2G", " ", "a/b", "+", "a b", "?",
                          "\xFF", "caf\xC3\xA9", "~", "~a", "~...", "a~", "~%2E"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(DecodeSiteKey(Exact(key).view()));
  }
}

TEST(Rfc3339, UtcWithWholeSeconds) {
  struct Case {
    TimeMs time;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {1'765'432'100'123, "2025-12-11T05:48:20Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Rfc3339(c.time), c.text);
  }
}

TEST(PrometheusLabelValue, EscapesBackslashQuoteAndLineFeedOfUtf8Text) {
  struct Case {
    std::string bytes;
    std::string value;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"\xFF\\\xC3\xA9", R + "\\\\\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(PrometheusLabelValue(Exact(c.bytes).view()), c.value);
  }
}

}  // namespace
}  // namespace venkoip::board
