#pragma once
// Pure parsers for the report server's answer: lines, the status line, the header block,
// chunk-size lines and Content-Length. They look at a byte range and say whether it is
// complete, needs more bytes or is unacceptable; no socket is involved, so they are
// tested from memory. The socket loop appends what it receives and asks again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace venkoip::http {

// Longest status, header or chunk-size line accepted, counted before the LF (a CR that
// precedes the LF counts too).
inline constexpr std::size_t kMaxLineLength = 16384;

// Cap on the bytes of one answer head (status line, header lines and the empty line that
// ends them). A server that sends header lines without end must not make the client
// hold them without end; 64 KiB is four times the longest single line and far more than
// any report server sends, so an honest answer never comes near it.
inline constexpr std::size_t kMaxHeadBytes = 65536;

enum class ParseStatus {
  kComplete,
  kNeedMore,     // the range ends before the item does
  kLineTooLong,  // a line holds more than kMaxLineLength bytes before its LF
  kHeadTooLarge, // the head is longer than its cap
};

struct Line {
  ParseStatus status;
  std::string_view text;   // the line without LF and without a CR just before the LF
  std::size_t consumed;    // bytes up to and including the LF
};

// Finds the first line in data. kNeedMore when there is no LF yet and no more than
// max_length bytes; kLineTooLong when the LF comes (or would come) after max_length bytes.
Line FindLine(std::string_view data, std::size_t max_length = kMaxLineLength);

// Bytes at most 0x20 are the "blanks" that values are trimmed of.
std::string_view Trim(std::string_view text);

// The second blank-separated word of a status line as a decimal integer; -1 when it is
// missing or no integer (or does not fit in 32 bits).
int ParseStatusCode(std::string_view status_line);

// The header lines of one answer, in the order received. A line that begins with a blank
// or a tab continues the line before it (joined with one blank). The lines are kept in
// one block of text, so an answer head costs two allocations, not one per line.
class Headers {
 public:
  void AddLine(std::string_view line);
  void Clear() {
    text_.clear();
    lines_.clear();
  }
  std::size_t Count() const { return lines_.size(); }
  std::string_view Line(std::size_t index) const {
    return std::string_view(text_).substr(lines_[index].start, lines_[index].size);
  }
  std::vector<std::string_view> Lines() const;

  // The value of the first header with this name (names compare without regard to the
  // case of letters; values are trimmed), or nothing when there is none.
  std::optional<std::string_view> Value(std::string_view name) const;
  // The values of every header with this name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

 private:
  struct Span {
    std::size_t start;
    std::size_t size;
  };
  std::string text_;
  std::vector<Span> lines_;
};

// What the client needs to know of an answer's headers, gathered in one pass.
struct AnswerFacts {
  bool wants_close = false;       // "Connection" or "Proxy-Connection" says "close"
                                  // (trimmed, any case)
  bool has_location = false;      // a non-empty "Location" value
  std::optional<std::int64_t> content_length;  // a "Content-Length" that counts
  bool chunked = false;           // "Transfer-Encoding" holds "chunked"
};
AnswerFacts ReadFacts(const Headers& headers);

// Whether one of the challenges names the Basic scheme as its first word (any case).
bool OffersBasic(const std::vector<std::string_view>& challenges);

struct Head {
  bool has_status_line = false;
  std::string status_line;
  int status_code = -1;
  Headers headers;
};

struct HeadResult {
  ParseStatus status;
  std::size_t consumed;  // bytes of the complete head, empty line included
};

// Parses an answer head from the start of data into *head (which it clears first).
// With kNeedMore, *head holds the status line (if complete) and the header lines that
// are complete so far, which is what counts when the server ends the connection there.
// kHeadTooLarge when the head does not end within max_head_bytes. A line that is too long
// and also runs past the cap gets the verdict of the limit it reaches first, so the
// verdict does not depend on how the bytes arrive.
HeadResult ParseHead(std::string_view data, Head* head,
                     std::size_t max_head_bytes = kMaxHeadBytes);

// ParseHead that goes on where an earlier call on the same head stopped: *parsed is the
// number of bytes of data whose lines are already in *head (start with 0 and an empty
// head), and is advanced past every complete line. Fed the same buffer as it grows, a head
// that arrives in many small pieces is read once, not once per piece.
HeadResult ResumeHead(std::string_view data, Head* head, std::size_t* parsed,
                      std::size_t max_head_bytes = kMaxHeadBytes);

// The size of a chunk from its size line: the text up to the first blank read as a
// hexadecimal number. Text that is no hexadecimal number, or one above 0x7FFFFFFF, counts
// as 0, which ends the body.
std::uint32_t ParseChunkSize(std::string_view line);

// A Content-Length value that counts: trimmed, a decimal integer of 0 or more (that fits
// in 63 bits). Nothing otherwise.
std::optional<std::int64_t> ParseContentLength(std::string_view value);

}  // namespace venkoip::http
