// The answer head arriving in pieces. The client appends each block it receives to its
// buffer and resumes the head where the previous call stopped, after the lines already
// parsed; a complete interim answer (100) is cut off the buffer and the next head starts
// on what is left. Whatever the bytes and however they are split into arrivals, that must
// give what one parse of the whole gives: the same heads, the same verdict, the same
// bytes left over after the head, and, when the bytes end inside a head, the same
// complete lines so far (what counts when the server ends the connection there).
//
// Input: byte 0 chooses the cap on the head's size: below 0x40 the client's own cap,
// otherwise one of 1 to 19201 bytes, on both sides of the longest line accepted, so that
// the cap is reached by short inputs. Byte 1 gives the
// number of arrivals before the last (0 to 15), the next bytes their sizes (b + 1 for b
// below 0x80, else (b - 0x7F) * 256). The rest is the answer, in which 0xFF n stands for
// the byte before it repeated n * 128 more times (0xFF 0x00 for 0xFF itself), so that
// lines beyond the longest line accepted are reachable from short inputs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http_parse.h"

namespace venkoip::http {
namespace {

using fuzz::ExactCopy;

// Enough for two lines beyond the longest line accepted; more would only slow the runs.
constexpr std::size_t kMaxExpanded = 40000;

std::string Expand(std::string_view packed) {
  std::string bytes;
  bytes.reserve(kMaxExpanded + 255 * 128);
  for (std::size_t i = 0; i < packed.size() && bytes.size() < kMaxExpanded; ++i) {
    const auto byte = static_cast<unsigned char>(packed[i]);
    if (byte != 0xFF || i + 1 == packed.size()) {
      bytes += packed[i];
      continue;
    }
    const auto count = static_cast<unsigned char>(packed[++i]);
    if (count == 0) {
      bytes += '\xFF';
    } else {
      bytes.append(std::size_t{count} * 128, bytes.empty() ? 'a' : bytes.back());
    }
  }
  return bytes;
}

struct HeadCopy {
  bool has_status_line = false;
  std::string status_line;
  int status_code = -1;
  std::vector<std::string> lines;
  std::size_t consumed = 0;  // bytes of the head when complete, else 0
  bool operator==(const HeadCopy&) const = default;
};

bool SameLines(const Head& a, const Head& b) {
  return a.has_status_line == b.has_status_line && a.status_line == b.status_line &&
         a.status_code == b.status_code && a.headers.Lines() == b.headers.Lines();
}

HeadCopy Copy(const Head& head, std::size_t consumed) {
  HeadCopy copy{head.has_status_line, head.status_line, head.status_code, {}, consumed};
  for (std::string_view line : head.headers.Lines()) copy.lines.emplace_back(line);
  return copy;
}

struct Outcome {
  std::vector<HeadCopy> heads;  // the complete heads, interim ones included
  ParseStatus status = ParseStatus::kNeedMore;  // the verdict on the last head
  HeadCopy partial;  // with kNeedMore: what the last head holds
  std::string left;  // with kComplete: the bytes after the last head
};

// One parse of everything at once, head after head while the code is 100.
Outcome Whole(std::string_view data, std::size_t cap) {
  Outcome outcome;
  std::size_t at = 0;
  for (;;) {
    const ExactCopy rest(data.substr(at));
    Head head;
    const HeadResult result = ParseHead(rest.view(), &head, cap);
    FUZZ_CHECK(result.consumed <= rest.view().size());
    FUZZ_CHECK((result.status == ParseStatus::kComplete) == (result.consumed != 0));
    if (result.status != ParseStatus::kComplete) {
      outcome.status = result.status;
      if (result.status == ParseStatus::kNeedMore) outcome.partial = Copy(head, 0);
      return outcome;
    }
    FUZZ_CHECK(result.consumed <= cap);
    outcome.heads.push_back(Copy(head, result.consumed));
    at += result.consumed;
    if (head.status_code != 100) {
      outcome.status = ParseStatus::kComplete;
      outcome.left = std::string(data.substr(at));
      return outcome;
    }
  }
}

// The client's way: arrivals of the given sizes appended to a buffer, the head resumed.
Outcome Arrivals(std::string_view data, const std::vector<std::size_t>& sizes, std::size_t cap) {
  Outcome outcome;
  std::string buffer;
  std::size_t delivered = 0;
  std::size_t next = 0;
  Head head;
  std::size_t parsed = 0;
  for (;;) {
    HeadResult result{ParseStatus::kNeedMore, 0};
    if (!buffer.empty()) {
      const ExactCopy view(buffer);
      result = ResumeHead(view.view(), &head, &parsed, cap);
      FUZZ_CHECK(result.consumed <= buffer.size());
      FUZZ_CHECK(parsed <= buffer.size());
    }
    if (result.status == ParseStatus::kComplete) {
      outcome.heads.push_back(Copy(head, result.consumed));
      buffer.erase(0, result.consumed);
      if (head.status_code == 100) {
        head = Head{};
        parsed = 0;
        continue;
      }
      outcome.status = ParseStatus::kComplete;
      outcome.left = buffer + std::string(data.substr(delivered));
      return outcome;
    }
    if (result.status != ParseStatus::kNeedMore) {
      outcome.status = result.status;
      return outcome;
    }
    // Needing more, the head holds exactly the complete lines of the buffer so far.
    {
      const ExactCopy view(buffer);
      Head fresh;
      FUZZ_CHECK(ParseHead(view.view(), &fresh, cap).status == ParseStatus::kNeedMore);
      FUZZ_CHECK(SameLines(fresh, head));
    }
    if (delivered == data.size()) {
      outcome.status = ParseStatus::kNeedMore;
      outcome.partial = Copy(head, 0);
      return outcome;
    }
    const std::size_t size = next < sizes.size() ? sizes[next++] : data.size();
    const std::string_view piece = data.substr(delivered, size);
    buffer.append(piece);
    delivered += piece.size();
  }
}

}  // namespace
}  // namespace venkoip::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::http;
  venkoip::fuzz::InputReader input(data, size);
  const std::uint8_t cap_byte = input.Byte();
  const std::size_t cap = cap_byte < 0x40 ? kMaxHeadBytes : std::size_t{cap_byte - 0x40u} * 100 + 1;
  std::vector<std::size_t> sizes(input.Byte() % 16);
  for (std::size_t& piece : sizes) {
    const std::uint8_t b = input.Byte();
    piece = b < 0x80 ? std::size_t{b} + 1 : std::size_t{b - 0x7Fu} * 256;
  }
  const std::string answer = Expand(input.Rest());

  const Outcome whole = Whole(answer, cap);
  const Outcome pieces = Arrivals(answer, sizes, cap);
  FUZZ_CHECK(pieces.status == whole.status);
  FUZZ_CHECK(pieces.heads == whole.heads);
  if (whole.status == ParseStatus::kComplete) FUZZ_CHECK(pieces.left == whole.left);
  if (whole.status == ParseStatus::kNeedMore) FUZZ_CHECK(pieces.partial == whole.partial);
  return 0;
}
