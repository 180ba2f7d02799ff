/*
 * Checks the decoding of URL-encoded forms at two levels: one component with its escapes and plus
 * signs, and a whole body split into ordered name and value pairs. Both go through tables of
 * labelled cases, and each input sits in a heap block of its exact size, so a decoder that reads
 * past its view is noticed. Malformed escapes are expected to stay as they are, without an error.
 */
#include "web/form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace venkoip::board {
namespace {

// The text in a heap block of exactly its size: reading one byte past it fails under
// AddressSanitizer.
class Exact {
 public:
  explicit Exact(const std::string& text) : size_(text.size()), bytes_(new char[text.size()]) {
    text.copy(bytes_.get(), size_);
  }
  // The view has no terminating NUL behind it and is valid only while this object lives, here to
  // the end of the full expression.
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

TEST(DecodeFormComponent, DecodesEscapesAndPlusAndLeavesTheRest) {
  struct Case {
    const char* label;
    std::string text;
    std::string bytes;
  };
  // Decoding is a single pass from left to right. In %%41 the first percent has no two hex digits
  // after it and stays, then %41 gives A. In %2541 the %25 gives a percent, and 41 is plain text.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "abc", "abc"},
      {"plus is a space", "a+b", "a b"},
      {"escaped plus stays a plus", "a%2Bb", "a+b"},
      {"upper-case hex", "%2F%3A", "/:"},
      {"lower-case hex", "%2f%3a", "/:"},
      {"a NUL byte", "%00x", std::string("\0x", 2)},
      {"a high byte", "%FF", "\xFF"},
      {"UTF-8 bytes", "%C3%A9", "\xC3\xA9"},
      {"percent at the end", "a%", "a%"},
      {"percent and one digit at the end", "a%4", "a%4"},
      {"percent and a non-hex digit", "%4G", "%4G"},
      {"percent not followed by hex", "%%41", "%A"},
      {"an escaped percent is not decoded twice", "%2541", "%41"},
      {"equals and ampersand escaped", "%3D%26", "=&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeFormComponent(Exact(c.text).view()), c.bytes);
  }
}

TEST(DecodeForm, SplitsPairsInOrder) {
  struct Case {
    const char* label;
    std::string text;
    FormFields fields;
  };
  // Splitting comes before decoding, so q=a%26b=c is one pair whose value is a&b=c.
  const Case cases[] = {
      {"empty", "", {}},
      {"one pair", "a=1", {{"a", "1"}}},
      {"two pairs, order kept", "b=2&a=1", {{"b", "2"}, {"a", "1"}}},
      {"a repeated name keeps both", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a name without a value", "a", {{"a", ""}}},
      {"an empty value", "a=", {{"a", ""}}},
      {"an empty name", "=x", {{"", "x"}}},
      {"empty pieces skipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"only the first equals splits", "a=b=c", {{"a", "b=c"}}},
      {"names and values decoded",
       "until=2099-01-01T00%3A00&reason=a+b%2Bc&k%20y=v",
       {{"until", "2099-01-01T00:00"}, {"reason", "a b+c"}, {"k y", "v"}}},
      {"an escaped ampersand does not split", "q=a%26b=c", {{"q", "a&b=c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeForm(Exact(c.text).view()), c.fields);
  }
}

}  // namespace
}  // namespace venkoip::board
