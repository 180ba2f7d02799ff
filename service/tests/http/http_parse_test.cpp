// The answer parsers, fed from memory. Every case is copied into a buffer of exactly its
// size, so that AddressSanitizer fails a test whose parser reads one byte too far.

#include "http_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace venkoip::http {
namespace {

// A copy of the text in a heap block of exactly its size.
class ExactBuffer {
 public:
  // Empty text still gets a block of one byte, so the view has a real pointer and length 0. The
  // copy is skipped then, as there is nothing to move.
  explicit ExactBuffer(const std::string& text)
      : size_(text.size()), bytes_(new char[text.size() ? text.size() : 1]) {
    if (size_) std::memcpy(bytes_.get(), text.data(), size_);
  }
  // The view points into the block and is valid only while the buffer lives, so tests keep the
  // buffer in a named variable instead of a temporary.
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A status line and short header lines, at least n bytes of them.
std::string FilledHead(std::size_t n) {
  // The added lines have 72 bytes each: 10 for the name, 60 filler bytes and the CR LF. The result
  // passes n by at most 71 bytes for the sizes used here. It has no blank line, so the head is
  // still open and a test can append its own line.
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < n) head += "X-Filler: " + Repeat('f', 60) + "\r\n";
  return head;
}

// Text and consumed are compared only for kComplete; the other rows fill them with empty values.
// Consumed includes the line's end, so it is where the next line starts.
struct LineCase {
  const char* label;
  std::string input;
  ParseStatus status;
  std::string text;
  std::size_t consumed;
};

// "abc" with CR LF gives the text "abc" and 5 consumed bytes. The limit of 16384 covers all bytes
// before the LF, a CR included: 16383 bytes and a CR pass, 16384 and a CR do not. Without a LF,
// 16384 bytes still need more, since the next byte may be the LF, while 16385 are too long
// whatever follows.
TEST(FindLine, Table) {
  const LineCase cases[] = {
      {"empty input", "", ParseStatus::kNeedMore, "", 0},
      {"no LF yet", "HTTP/1.1 200", ParseStatus::kNeedMore, "", 0},
      {"CR without LF", "abc\r", ParseStatus::kNeedMore, "", 0},
      {"CR LF", "abc\r\nrest", ParseStatus::kComplete, "abc", 5},
      {"bare LF", "abc\nrest", ParseStatus::kComplete, "abc", 4},
      {"empty line", "\r\n", ParseStatus::kComplete, "", 2},
      {"lone LF", "\n", ParseStatus::kComplete, "", 1},
      {"CR inside the line stays", "a\rb\r\n", ParseStatus::kComplete, "a\rb", 5},
      {"two CRs: only the last is dropped", "a\r\r\n", ParseStatus::kComplete, "a\r", 4},
      {"16384 bytes then LF", Repeat('x', 16384) + "\n", ParseStatus::kComplete,
       Repeat('x', 16384), 16385},
      {"16383 bytes and CR then LF (the CR counts)", Repeat('x', 16383) + "\r\n",
       ParseStatus::kComplete, Repeat('x', 16383), 16385},
      {"16385 bytes then LF", Repeat('x', 16385) + "\n", ParseStatus::kLineTooLong, "", 0},
      {"16384 bytes and CR then LF", Repeat('x', 16384) + "\r\n", ParseStatus::kLineTooLong, "", 0},
      {"16384 bytes, no LF yet", Repeat('x', 16384), ParseStatus::kNeedMore, "", 0},
      {"16385 bytes, no LF", Repeat('x', 16385), ParseStatus::kLineTooLong, "", 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ExactBuffer buffer(c.input);
    const Line line = FindLine(buffer.view());
    EXPECT_EQ(line.status, c.status);
    if (c.status == ParseStatus::kComplete) {
      EXPECT_EQ(line.text, c.text);
      EXPECT_EQ(line.consumed, c.consumed);
    }
  }
}

// The code is the second word, with words split at single blanks, so two blanks in a row make that
// word empty. The whole word must be an integer that fits in 32 bits, which rules out "20x" and
// 2147483648. -1 stands for no readable code.
TEST(ParseStatusCode, Table) {
  const struct {
    const char* label;
    const char* line;
    int code;
  } cases[] = {
      {"ordinary", "HTTP/1.1 200 OK", 200},
      {"no reason", "HTTP/1.1 404", 404},
      {"reason with blanks", "HTTP/1.0 302 Moved Temporarily", 302},
      {"interim", "HTTP/1.1 100 Continue", 100},
      {"two-digit code", "HTTP/1.1 99 Odd", 99},
      {"no second word", "HTTP/1.1", -1},
      {"empty line", "", -1},
      {"word is no integer", "HTTP/1.1 abc OK", -1},
      {"digits then letters", "HTTP/1.1 20x OK", -1},
      {"two blanks: the second word is empty", "HTTP/1.1  200 OK", -1},
      {"negative", "X -5 Y", -5},
      {"largest 32-bit value", "X 2147483647", 2147483647},
      {"beyond 32 bits", "X 2147483648", -1},
      {"only a blank", " ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExactBuffer buffer(c.line);
    EXPECT_EQ(ParseStatusCode(buffer.view()), c.code);
  }
}

// Value returns the first line with that name and Values all of them in the order they came, both
// without regard to case and with the blanks around the value removed.
TEST(Headers, NamesIgnoreCaseAndValuesAreTrimmed) {
  Headers headers;
  headers.AddLine("Content-Length:  12 ");
  headers.AddLine("connection: Close");
  headers.AddLine("X-Two: first");
  headers.AddLine("x-two: second");
  headers.AddLine("NoColonHere");
  EXPECT_EQ(headers.Value("CONTENT-LENGTH"), "12");
  EXPECT_EQ(headers.Value("X-Two"), "first");
  EXPECT_EQ(headers.Values("X-TWO"), (std::vector<std::string_view>{"first", "second"}));
  // A missing header has no value at all, while a line without a colon counts as a name with an
  // empty value. Callers have to tell these two apart.
  EXPECT_FALSE(headers.Value("Location").has_value());
  EXPECT_EQ(headers.Value("NoColonHere"), "");
  EXPECT_TRUE(ReadFacts(headers).wants_close);
}

// A line that starts with a blank or tab belongs to the header before it. Its leading blanks and
// tabs are replaced by one blank, so four added lines leave two headers. The line "Next" shows
// that joining stops at the first line without an indent.
TEST(Headers, ContinuationLinesJoinWithOneBlank) {
  Headers headers;
  headers.AddLine("WWW-Authenticate: Digest realm=\"a\",");
  headers.AddLine(" \t  nonce=\"b\"");
  headers.AddLine("\tstale=false");
  headers.AddLine("Next: 1");
  ASSERT_EQ(headers.Lines().size(), 2u);
  EXPECT_EQ(headers.Value("WWW-Authenticate"), "Digest realm=\"a\", nonce=\"b\" stale=false");
  EXPECT_EQ(headers.Value("Next"), "1");
}

// The value must be "close" and nothing else once trimmed, in any case. A list such as "close,
// upgrade" does not count, and of the names only Connection and Proxy-Connection do.
TEST(Headers, CloseIsRecognisedOnlyAsTheWholeTrimmedValue) {
  const struct {
    const char* label;
    const char* line;
    bool close;
  } cases[] = {
      {"Connection close", "Connection: close", true},
      {"upper case", "CONNECTION: CLOSE", true},
      {"blanks around", "Connection:   close  ", true},
      {"proxy header", "Proxy-Connection: Close", true},
      {"keep-alive", "Connection: keep-alive", false},
      {"close among others", "Connection: close, upgrade", false},
      {"other header", "X-Connection: close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lines add up in a Headers object, so each row starts with a new one.
    Headers headers;
    headers.AddLine(c.line);
    EXPECT_EQ(ReadFacts(headers).wants_close, c.close);
  }
}

// For a repeated header the first line decides. An invalid first Content-Length gives no length
// and does not fall back to a valid second one. Proxy-Connection is looked at separately, so it
// can ask for the close when Connection says keep-alive. "chunked" is found inside a list, but
// only in lower case. A blank Location counts as none.
TEST(ReadFacts, Table) {
  const struct {
    const char* label;
    std::vector<const char*> lines;
    bool close;
    bool location;
    // No value stands for a missing length as well as an invalid one; 0 is a real length.
    std::optional<std::int64_t> length;
    bool chunked;
  } cases[] = {
      {"none", {}, false, false, std::nullopt, false},
      {"all", {"Connection: close", "Location: /x", "Content-Length: 7", "Transfer-Encoding: chunked"},
       true, true, 7, true},
      {"blank location", {"Location:   "}, false, false, std::nullopt, false},
      {"first Content-Length counts", {"Content-Length: 5", "Content-Length: 9"}, false, false, 5, false},
      {"invalid first Content-Length", {"Content-Length: x", "Content-Length: 9"}, false, false,
       std::nullopt, false},
      {"first Connection counts", {"Connection: keep-alive", "Connection: close"}, false, false,
       std::nullopt, false},
      {"proxy connection close", {"Connection: keep-alive", "Proxy-Connection: close"}, true, false,
       std::nullopt, false},
      {"chunked inside a list", {"Transfer-Encoding: gzip, chunked"}, false, false, std::nullopt, true},
      {"CHUNKED is not chunked", {"Transfer-Encoding: CHUNKED"}, false, false, std::nullopt, false},
      {"names in any case", {"content-length: 3", "LOCATION: y"}, false, true, 3, false},
      {"folded value", {"Connection:", " close"}, true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Headers headers;
    for (const char* line : c.lines) headers.AddLine(line);
    const AnswerFacts facts = ReadFacts(headers);
    EXPECT_EQ(facts.wants_close, c.close);
    EXPECT_EQ(facts.has_location, c.location);
    EXPECT_EQ(facts.content_length, c.length);
    EXPECT_EQ(facts.chunked, c.chunked);
  }
}

TEST(OffersBasic, Table) {
  using V = std::vector<std::string_view>;
  // One Basic challenge among several is enough, wherever it stands in the list. The scheme's case
  // does not matter, and the parameters after it are optional.
  EXPECT_TRUE(OffersBasic(V{"Basic realm=\"x\""}));
  EXPECT_TRUE(OffersBasic(V{"bAsIc"}));
  EXPECT_TRUE(OffersBasic(V{"Negotiate", "Basic realm=x"}));
  EXPECT_FALSE(OffersBasic(V{"Digest realm=x"}));
  // The scheme is compared as a whole word, so a longer word that starts with "Basic" does not
  // match.
  EXPECT_FALSE(OffersBasic(V{"Basically"}));
  EXPECT_FALSE(OffersBasic(V{}));
  EXPECT_FALSE(OffersBasic(V{""}));
}

// Has 80 bytes: a status line, three headers, one of them folded over two lines, and the blank
// line. The tests below cut it at every position, so the cuts also fall between a CR and its LF
// and just before the folded line.
const std::string kAnswerHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Length: 5\r\n"
    "X-Folded: a\r\n"
    "  b\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// The buffer goes on with 5 bytes of body. Consumed must be 80, the head with its blank line, so
// that the caller can take the body from there.
TEST(ParseHead, CompleteAnswerHead) {
  const ExactBuffer buffer(kAnswerHead + "hello");
  Head head;
  const HeadResult result = ParseHead(buffer.view(), &head);
  ASSERT_EQ(result.status, ParseStatus::kComplete);
  EXPECT_EQ(result.consumed, kAnswerHead.size());
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.status_code, 200);
  EXPECT_EQ(head.headers.Value("content-length"), "5");
  EXPECT_EQ(head.headers.Value("X-Folded"), "a b");
  // Three and not four: the folded line became part of X-Folded.
  EXPECT_EQ(head.headers.Lines().size(), 3u);
}

// Runs over lengths 0 to 79. Even the prefix that lacks only the last LF must not count as
// complete.
TEST(ParseHead, EveryProperPrefixNeedsMore) {
  for (std::size_t n = 0; n < kAnswerHead.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    const ExactBuffer buffer(kAnswerHead.substr(0, n));
    Head head;
    EXPECT_EQ(ParseHead(buffer.view(), &head).status, ParseStatus::kNeedMore);
    // What a connection closed at this point leaves: the complete lines so far.
    const bool status_complete = n >= std::string("HTTP/1.1 200 OK\r\n").size();
    // The status line counts from byte 17 on, when its LF is there. The client tests expect
    // different failures for a server that closes before this point and one that closes after it.
    EXPECT_EQ(head.has_status_line, status_complete);
  }
}

// The client feeds the parser its buffer as it grows; every way of splitting the head into
// two arrivals gives the head that one parse of the whole gives.
TEST(ParseHead, ResumedParseMatchesAWholeParse) {
  // One parse of the whole head gives the result that each split below is compared with.
  Head whole;
  ASSERT_EQ(ParseHead(kAnswerHead, &whole).status, ParseStatus::kComplete);
  for (std::size_t n = 0; n < kAnswerHead.size(); ++n) {
    SCOPED_TRACE("first arrival of " + std::to_string(n) + " bytes");
    Head head;
    // Head and parsed belong together and go unchanged from one call to the next: parsed starts at
    // 0 with an empty Head and marks how far the text has been taken in.
    std::size_t parsed = 0;
    const ExactBuffer first(kAnswerHead.substr(0, n));
    EXPECT_EQ(ResumeHead(first.view(), &head, &parsed).status, ParseStatus::kNeedMore);
    EXPECT_LE(parsed, n);
    const ExactBuffer all(kAnswerHead);
    // The second call gets the whole text from its start and not just the new bytes, and consumed
    // is again counted from the start. If lines before parsed were read twice, they would appear
    // twice in Lines() and the comparison below would fail.
    const HeadResult result = ResumeHead(all.view(), &head, &parsed);
    ASSERT_EQ(result.status, ParseStatus::kComplete);
    EXPECT_EQ(result.consumed, kAnswerHead.size());
    EXPECT_EQ(head.status_line, whole.status_line);
    EXPECT_EQ(head.headers.Lines(), whole.headers.Lines());
  }
}

// "C: par" has no line end yet and is left out, since its value could still grow. The lines before
// it are available although the head is unfinished.
TEST(ParseHead, PartialHeadKeepsTheCompleteLines) {
  const ExactBuffer buffer("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: par");
  Head head;
  EXPECT_EQ(ParseHead(buffer.view(), &head).status, ParseStatus::kNeedMore);
  EXPECT_EQ(head.headers.Lines(), (std::vector<std::string_view>{"A: 1", "B: 2"}));
}

// The first line is the status line even when it is empty, so the leading LF does not end the
// head. Consumed is 1 for that line, 5 for "A: 1" with its LF and 1 for the blank line.
TEST(ParseHead, BareLineFeedsAndAnEmptyStatusLine) {
  const ExactBuffer buffer("\nA: 1\n\n");
  Head head;
  const HeadResult result = ParseHead(buffer.view(), &head);
  ASSERT_EQ(result.status, ParseStatus::kComplete);
  EXPECT_EQ(result.consumed, 7u);
  EXPECT_EQ(head.status_line, "");
  EXPECT_EQ(head.status_code, -1);
  EXPECT_EQ(head.headers.Value("A"), "1");
}

TEST(ParseHead, LineLimits) {
  // Ends with "X: ", the first 3 bytes of the header line under test, which is why the rows below
  // subtract 3. The row that just fits has 3 + 16380 bytes and a CR, which makes 16384.
  const std::string prefix = "HTTP/1.1 200 OK\r\nX: ";
  const struct {
    const char* label;
    std::string head;
    ParseStatus status;
  } cases[] = {
      {"status line of 16384 bytes", "HTTP/1.1 200 " + Repeat('a', 16384 - 13 - 1) + "\r\n\r\n",
       ParseStatus::kComplete},
      {"status line of 16385 bytes", "HTTP/1.1 200 " + Repeat('a', 16384 - 13) + "\r\n\r\n",
       ParseStatus::kLineTooLong},
      {"header line of 16384 bytes", prefix + Repeat('v', 16384 - 3 - 1) + "\r\n\r\n",
       ParseStatus::kComplete},
      {"header line of 16385 bytes", prefix + Repeat('v', 16384 - 3) + "\r\n\r\n",
       ParseStatus::kLineTooLong},
      {"16385 bytes without LF", prefix + Repeat('v', 16385 - 3), ParseStatus::kLineTooLong},
      // An overlong line near the head cap: the verdict is the limit its bytes reach
      // first, whether the rest of the line has arrived or not.
      {"overlong line that passes 16384 bytes before the head cap",
       FilledHead(30000) + "Y: " + Repeat('w', 40000) + "\r\n\r\n", ParseStatus::kLineTooLong},
      {"overlong line that reaches the head cap first",
       FilledHead(kMaxHeadBytes - 10000) + "Y: " + Repeat('w', 20000) + "\r\n\r\n",
       ParseStatus::kHeadTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExactBuffer buffer(c.head);
    Head head;
    EXPECT_EQ(ParseHead(buffer.view(), &head).status, c.status);
    // The bytes up to the head cap, as a client that has received only those, agree.
    const ExactBuffer capped(c.head.substr(0, kMaxHeadBytes));
    EXPECT_EQ(ParseHead(capped.view(), &head).status, c.status);
  }
}

// The cap covers the whole head with its blank line. A head of exactly kMaxHeadBytes is accepted,
// and one byte more is refused.
TEST(ParseHead, HeadCap) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < kMaxHeadBytes - 100) head += "X-Filler: " + Repeat('f', 60) + "\r\n";
  // The 12 bytes are the 8 of "X-Last: ", this line's CR LF and the blank line's CR LF. The loop
  // above stops at least 29 bytes short of the cap, so at least 17 are left for the filler and the
  // subtraction cannot wrap around.
  const std::string padding = "X-Last: " + Repeat('p', kMaxHeadBytes - head.size() - 12) + "\r\n";
  const std::string exact = head + padding + "\r\n";
  ASSERT_EQ(exact.size(), kMaxHeadBytes);
  Head parsed;
  {
    const ExactBuffer buffer(exact);
    EXPECT_EQ(ParseHead(buffer.view(), &parsed).status, ParseStatus::kComplete);
  }
  {
    // The added "Y" makes the header's name one byte longer and the head one byte larger than the
    // cap; nothing else differs from the accepted head.
    const ExactBuffer buffer(head + "Y" + padding + "\r\n");
    EXPECT_EQ(ParseHead(buffer.view(), &parsed).status, ParseStatus::kHeadTooLarge);
  }
  {
    // Endless header lines: the cap is reached before the head ends.
    const ExactBuffer buffer(head + padding + padding);
    EXPECT_EQ(ParseHead(buffer.view(), &parsed).status, ParseStatus::kHeadTooLarge);
  }
  {
    // Below the cap and without a blank line, the head is merely unfinished.
    const ExactBuffer buffer(head);
    EXPECT_EQ(ParseHead(buffer.view(), &parsed).status, ParseStatus::kNeedMore);
  }
}

// Reads the first word of the line as a hexadecimal number: "10 ; comment" gives 16. Only a blank
// ends the word, so "a;ext=1" is no number. Whatever cannot be read gives 0, the same value as the
// chunk that ends a body, so a caller cannot tell the two apart.
TEST(ParseChunkSize, Table) {
  const struct {
    const char* label;
    const char* line;
    // The type could hold more, but the largest size accepted is 7fffffff, which is 2147483647;
    // 80000000 already gives 0.
    std::uint32_t size;
  } cases[] = {
      {"single digit", "5", 5},
      {"lower-case hex", "1a", 26},
      {"upper-case hex", "FF", 255},
      {"leading zeros", "000010", 16},
      {"text after a blank", "10 ; comment", 16},
      {"zero", "0", 0},
      {"empty", "", 0},
      {"no hex number", "xyz", 0},
      {"extension without blank is no number", "a;ext=1", 0},
      {"leading blank: empty first word", " 5", 0},
      {"largest accepted", "7fffffff", 0x7FFFFFFF},
      {"too large", "80000000", 0},
      {"far too large", "1000000000000", 0},
      {"minus sign", "-1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExactBuffer buffer(c.line);
    EXPECT_EQ(ParseChunkSize(buffer.view()), c.size);
  }
}

// After blanks and tabs around the value are removed, only digits may remain, so a sign, a letter
// or an inner blank makes it invalid. The largest length is the largest signed 64-bit number, and
// one more gives no value instead of wrapping around. The difference between 0 and no value
// matters: 0 is an empty body, while without a length the client reads until the server closes.
TEST(ParseContentLength, Table) {
  const struct {
    const char* label;
    const char* value;
    std::optional<std::int64_t> length;
  } cases[] = {
      {"zero", "0", 0},
      {"ordinary", "1000", 1000},
      {"blanks around", "  42\t", 42},
      {"empty", "", std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"plus sign", "+5", std::nullopt},
      {"letters", "12a", std::nullopt},
      {"inner blank", "1 2", std::nullopt},
      {"largest", "9223372036854775807", INT64_C(9223372036854775807)},
      {"overflow", "9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExactBuffer buffer(c.value);
    EXPECT_EQ(ParseContentLength(buffer.view()), c.length);
  }
}

}  // namespace
}  // namespace venkoip::http
