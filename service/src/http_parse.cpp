/*
 * Turns the bytes of an HTTP answer, as they gather in the caller's buffer, into a status code,
 * header lines and the facts that frame the body. ResumeHead drives the head: it takes lines from
 * FindLine, gives the first to ParseStatusCode and later ones to Headers::AddLine, until an empty
 * line ends it. ReadFacts then interprets the collected headers, and OffersBasic judges challenge
 * values such as Values() returns. Headers owns its text, but the views it hands out point into
 * that text and must not be used after the next AddLine or Clear.
 */
#include "http_parse.h"

#include <algorithm>
#include <limits>

namespace venkoip::http {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Splits "Name: value" at the first colon; a line without one is all name.
std::string_view NameOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? line : line.substr(0, colon);
}

std::string_view ValueOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : Trim(line.substr(colon + 1));
}

}  // namespace

Line FindLine(std::string_view data, std::size_t max_length) {
  // The window is one byte longer than the limit, so that an LF right after max_length bytes is
  // still found. With a limit of 4, "abcd\n" is complete, "abcd" needs more and "abcde" is too
  // long.
  const std::size_t lf = data.substr(0, max_length + 1).find('\n');
  if (lf == std::string_view::npos) {
    return {data.size() > max_length ? ParseStatus::kLineTooLong : ParseStatus::kNeedMore, {}, 0};
  }
  std::size_t end = lf;
  if (end > 0 && data[end - 1] == '\r') --end;
  return {ParseStatus::kComplete, data.substr(0, end), lf + 1};
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

int ParseStatusCode(std::string_view status_line) {
  const std::size_t first = status_line.find(' ');
  if (first == std::string_view::npos) return -1;
  std::string_view word = status_line.substr(first + 1);
  // Without a second blank, find gives npos and substr keeps the whole rest. Two blanks in a row
  // leave an empty word, which ends as -1.
  word = word.substr(0, word.find(' '));
  bool negative = false;
  if (!word.empty() && (word.front() == '-' || word.front() == '+')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return -1;
  std::int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    // The bound is one higher for a negative number, so -2147483648 is accepted and 2147483648 is
    // not. Checking after each digit also keeps value far from overflowing its 64 bits.
    if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{negative}) return -1;
  }
  return static_cast<int>(negative ? -value : value);
}

void Headers::AddLine(std::string_view line) {
  // A first line that begins with a blank has nothing to continue and is stored as a line of its
  // own.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines_.empty()) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The line being continued is the last one in the text, so it grows in place.
    text_.append(" ").append(rest);
    // The 1 counts the joining blank: "X: a" followed by "\tb" becomes "X: a b", and the size goes
    // from 4 to 6.
    lines_.back().size += 1 + rest.size();
    return;
  }
  if (lines_.empty()) {
    text_.reserve(256);
    lines_.reserve(8);
  }
  // Offsets are stored because appending may move the text and would leave views dangling. The
  // start has to be taken before the append, while the text still ends where the new line begins.
  lines_.push_back({text_.size(), line.size()});
  text_.append(line);
}

std::vector<std::string_view> Headers::Lines() const {
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < lines_.size(); ++i) lines.push_back(Line(i));
  return lines;
}

std::optional<std::string_view> Headers::Value(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // A matching line without a colon gives an empty value, which differs from the nullopt of an
    // absent header.
    if (EqualNoCase(NameOf(Line(i)), name)) return ValueOf(Line(i));
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (EqualNoCase(NameOf(Line(i)), name)) values.push_back(ValueOf(Line(i)));
  }
  return values;
}

AnswerFacts ReadFacts(const Headers& headers) {
  AnswerFacts facts;
  bool connection_seen = false;
  bool proxy_connection_seen = false;
  bool location_seen = false;
  bool length_seen = false;
  bool encoding_seen = false;
  // Each fact comes from the first header of its name, as Value() would give it. The
  // names differ in length, which settles most lines without comparing letters.
  for (std::size_t i = 0; i < headers.Count(); ++i) {
    const std::string_view line = headers.Line(i);
    const std::string_view name = NameOf(line);
    switch (name.size()) {
      case 10:
        if (!connection_seen && EqualNoCase(name, "Connection")) {
          connection_seen = true;
          // Two headers feed this flag, so each one can only set it; a plain assignment would let
          // a later "Proxy-Connection: keep-alive" undo "Connection: close".
          facts.wants_close = facts.wants_close || EqualNoCase(ValueOf(line), "close");
        }
        break;
      case 16:
        if (!proxy_connection_seen && EqualNoCase(name, "Proxy-Connection")) {
          proxy_connection_seen = true;
          facts.wants_close = facts.wants_close || EqualNoCase(ValueOf(line), "close");
        }
        break;
      case 8:
        if (!location_seen && EqualNoCase(name, "Location")) {
          location_seen = true;
          facts.has_location = !ValueOf(line).empty();
        }
        break;
      case 14:
        if (!length_seen && EqualNoCase(name, "Content-Length")) {
          // Set before the value is judged, so a first header that does not parse leaves the
          // length unset even if a valid one follows.
          length_seen = true;
          facts.content_length = ParseContentLength(ValueOf(line));
        }
        break;
      case 17:
        if (!encoding_seen && EqualNoCase(name, "Transfer-Encoding")) {
          encoding_seen = true;
          facts.chunked = ValueOf(line).find("chunked") != std::string_view::npos;
        }
        break;
      default:
        break;
    }
  }
  return facts;
}

bool OffersBasic(const std::vector<std::string_view>& challenges) {
  for (std::string_view challenge : challenges) {
    std::string_view scheme = Trim(challenge);
    scheme = scheme.substr(0, scheme.find(' '));
    if (EqualNoCase(scheme, "Basic")) return true;
  }
  return false;
}

HeadResult ParseHead(std::string_view data, Head* head, std::size_t max_head_bytes) {
  *head = Head{};
  std::size_t parsed = 0;
  // The count is dropped afterwards, so each call starts again at the first byte.
  return ResumeHead(data, head, &parsed, max_head_bytes);
}

HeadResult ResumeHead(std::string_view data, Head* head, std::size_t* parsed,
                      std::size_t max_head_bytes) {
  std::size_t& at = *parsed;
  for (;;) {
    // Lines are looked for only within the cap, so that an overlong line near the cap
    // gets the verdict of the limit its bytes reach first, however they arrive: too long
    // when it passes kMaxLineLength before the cap, too large a head when it reaches the
    // cap first. Searching beyond the cap would call the same bytes one or the other
    // depending on how much of them had arrived.
    const Line line = FindLine(data.substr(at, max_head_bytes - std::min(at, max_head_bytes)));
    if (line.status == ParseStatus::kLineTooLong) return {ParseStatus::kLineTooLong, 0};
    if (line.status == ParseStatus::kNeedMore) {
      // Once the buffer has reached the cap without a complete head inside it, more bytes cannot
      // help, so waiting ends here.
      return {data.size() >= max_head_bytes ? ParseStatus::kHeadTooLarge : ParseStatus::kNeedMore, 0};
    }
    at += line.consumed;
    // Tested before the empty-line check, so an empty first line becomes the status line, with
    // code -1, and does not end the head.
    if (!head->has_status_line) {
      head->has_status_line = true;
      head->status_line = std::string(line.text);
      head->status_code = ParseStatusCode(line.text);
    } else if (line.text.empty()) {
      return {ParseStatus::kComplete, at};
    } else {
      head->headers.AddLine(line.text);
    }
  }
}

std::uint32_t ParseChunkSize(std::string_view line) {
  const std::string_view digits = line.substr(0, line.find(' '));
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'f') {
      digit = Lower(c) - 'a' + 10;
    } else {
      return 0;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so value has at most 31 bits before the next multiplication and
    // cannot wrap. "1A" gives 1 * 16 + 10 = 26, while "80000000" gives 0.
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> ParseContentLength(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  std::int64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since the product itself could overflow. After
    // 922337203685477580, a last digit 7 still fits and gives the largest 64-bit value, while an 8
    // lowers the bound to 922337203685477579 and is refused.
    if (length > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return length;
}

}  // namespace venkoip::http
