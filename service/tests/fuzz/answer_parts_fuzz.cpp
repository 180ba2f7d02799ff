// The small parsers of an answer, each against a plain model of what its header comment
// promises: line finding, trimming, the status code, the chunk size, Content-Length, the
// header block with its continuation lines, and the facts the client takes from it. No
// result may point outside the bytes it was given or claim more of them than there are.
//
// Input: byte 0 chooses the longest line for FindLine (0: the client's own limit, else
// byte - 1); the rest is the text every parser reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http_parse.h"

namespace venkoip::http {
namespace {

bool Within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool IsBlankByte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view ModelTrim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlankByte(text[begin])) ++begin;
  while (end > begin && IsBlankByte(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether text, with its letters lowered, is the lower-case word.
bool IsWord(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (LowerByte(text[i]) != lower_word[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char lower = LowerByte(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The digits of a number without its leading zeros ("0" stays "0").
std::string_view Significant(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

void CheckFindLine(std::string_view data, std::size_t max_length) {
  const Line line = FindLine(data, max_length);
  FUZZ_CHECK(line.consumed <= data.size());
  FUZZ_CHECK(Within(line.text, data));
  const std::size_t lf = data.find('\n');
  if (lf != std::string_view::npos && lf <= max_length) {
    FUZZ_CHECK(line.status == ParseStatus::kComplete);
    FUZZ_CHECK(line.consumed == lf + 1);
    const std::size_t end = lf > 0 && data[lf - 1] == '\r' ? lf - 1 : lf;
    FUZZ_CHECK(line.text == data.substr(0, end));
    FUZZ_CHECK(line.text.size() <= max_length);
    return;
  }
  FUZZ_CHECK(line.consumed == 0);
  const bool too_long = lf != std::string_view::npos || data.size() > max_length;
  FUZZ_CHECK(line.status == (too_long ? ParseStatus::kLineTooLong : ParseStatus::kNeedMore));
}

// The second word between single blanks, a decimal integer with an optional sign that
// fits in 32 bits; -1 otherwise.
int ModelStatusCode(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return -1;
  std::string_view word = line.substr(first + 1);
  word = word.substr(0, word.find(' '));
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return -1;
  for (char c : word) {
    if (!IsDigit(c)) return -1;
  }
  word = Significant(word);
  if (word.size() > 10) return -1;
  std::int64_t value = std::stoll(std::string(word));
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int>(value);
}

std::uint32_t ModelChunkSize(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(' '));
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (HexValue(c) < 0) return 0;
  }
  digits = Significant(digits);
  if (digits.size() > 8) return 0;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 16 + static_cast<std::uint64_t>(HexValue(c));
  return value > 0x7FFFFFFF ? 0 : static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> ModelContentLength(std::string_view value) {
  value = ModelTrim(value);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!IsDigit(c)) return std::nullopt;
  }
  const std::string_view digits = Significant(value);
  static constexpr std::string_view kMax = "9223372036854775807";
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return std::stoll(std::string(digits));
}

// The header block as the model keeps it: whole lines, continuations joined with one blank.
struct ModelHeaders {
  std::vector<std::string> lines;

  void Add(std::string_view line) {
    const bool continues = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continues && !lines.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      lines.back() += ' ';
      if (start != std::string_view::npos) lines.back() += line.substr(start);
      return;
    }
    lines.emplace_back(line);
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::string lower(name);
    for (char& c : lower) c = LowerByte(c);
    std::vector<std::string> values;
    for (const std::string& line : lines) {
      const std::size_t colon = line.find(':');
      const std::string_view line_name = std::string_view(line).substr(0, colon);
      if (!IsWord(line_name, lower)) continue;
      values.emplace_back(colon == std::string::npos
                              ? std::string_view{}
                              : ModelTrim(std::string_view(line).substr(colon + 1)));
    }
    return values;
  }
  std::optional<std::string> First(std::string_view name) const {
    const std::vector<std::string> values = Values(name);
    if (values.empty()) return std::nullopt;
    return values.front();
  }
};

void CheckHeaders(std::string_view text) {
  Headers headers;
  ModelHeaders model;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    headers.AddLine(line);
    model.Add(line);
    at = end + 1;
  }
  FUZZ_CHECK(headers.Count() == model.lines.size());
  const std::vector<std::string_view> lines = headers.Lines();
  FUZZ_CHECK(lines.size() == model.lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i] == model.lines[i]);
    FUZZ_CHECK(headers.Line(i) == model.lines[i]);
  }

  static constexpr std::string_view kNames[] = {
      "Connection", "Proxy-Connection", "Location", "Content-Length", "Transfer-Encoding",
      "WWW-Authenticate", "Proxy-Authenticate"};
  for (std::string_view name : kNames) {
    const std::vector<std::string_view> values = headers.Values(name);
    const std::vector<std::string> expected = model.Values(name);
    FUZZ_CHECK(values.size() == expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) FUZZ_CHECK(values[i] == expected[i]);
    const std::optional<std::string_view> first = headers.Value(name);
    FUZZ_CHECK(first.has_value() == !expected.empty());
    if (first) FUZZ_CHECK(*first == expected.front());
  }

  const auto says_close = [&](std::string_view name) {
    const std::optional<std::string> value = model.First(name);
    return value && IsWord(*value, "close");
  };
  const AnswerFacts facts = ReadFacts(headers);
  FUZZ_CHECK(facts.wants_close == (says_close("Connection") || says_close("Proxy-Connection")));
  const std::optional<std::string> location = model.First("Location");
  FUZZ_CHECK(facts.has_location == (location && !location->empty()));
  const std::optional<std::string> length = model.First("Content-Length");
  FUZZ_CHECK(facts.content_length == (length ? ModelContentLength(*length) : std::nullopt));
  const std::optional<std::string> encoding = model.First("Transfer-Encoding");
  FUZZ_CHECK(facts.chunked == (encoding && encoding->find("chunked") != std::string::npos));

  for (std::string_view name : {"WWW-Authenticate", "Proxy-Authenticate"}) {
    bool basic = false;
    for (const std::string& challenge : model.Values(name)) {
      const std::string_view trimmed = ModelTrim(challenge);
      basic = basic || IsWord(trimmed.substr(0, trimmed.find(' ')), "basic");
    }
    FUZZ_CHECK(OffersBasic(headers.Values(name)) == basic);
  }
}

}  // namespace
}  // namespace venkoip::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::http;
  venkoip::fuzz::InputReader input(data, size);
  const std::uint8_t limit_byte = input.Byte();
  // The rest ends where the fuzzer's buffer ends, so a read past it is caught.
  const std::string_view text = input.Rest();

  CheckFindLine(text, limit_byte == 0 ? kMaxLineLength : std::size_t{limit_byte} - 1u);
  CheckFindLine(text, kMaxLineLength);

  const std::string_view trimmed = Trim(text);
  FUZZ_CHECK(Within(trimmed, text));
  FUZZ_CHECK(trimmed == ModelTrim(text));

  // The status code and the chunk size come from a line: the first one of the text, and
  // the whole text as one line.
  const Line first = FindLine(text);
  for (std::string_view line : {first.text, text}) {
    FUZZ_CHECK(ParseStatusCode(line) == ModelStatusCode(line));
    const std::uint32_t chunk = ParseChunkSize(line);
    FUZZ_CHECK(chunk <= 0x7FFFFFFFu);
    FUZZ_CHECK(chunk == ModelChunkSize(line));
  }

  const std::optional<std::int64_t> length = ParseContentLength(text);
  FUZZ_CHECK(!length || *length >= 0);
  FUZZ_CHECK(length == ModelContentLength(text));

  CheckHeaders(text);
  return 0;
}
