// The board listener's handling of a request, from the bytes a client sends: the assembly
// of a request (head, then a Content-Length body, within caps), the query and form
// decoding, and the answer's bytes. Whatever the bytes:
// - nothing reads outside them (each piece is handled from a heap block of exactly its size);
// - the outcome is the same however the bytes arrive (three arrivals, `scanned` kept as the
//   server keeps it) as all at once: the first outcome that is not "needs more" is the one
//   the whole bytes give;
// - a complete request took a head within the cap and a body within the cap, the body being
//   the bytes right after the head; a request is never "needs more" once the bytes hold
//   more than a head and a body may;
// - decoding agrees with a byte-at-a-time model, never grows the text, and gives back the
//   bytes of a text in which every byte is encoded;
// - an answer carrying any of the request's values as field values still has exactly one
//   line per field: no value can end a field early.
//
// Input: byte 0 sets the head cap (16 + byte), byte 1 the body cap (byte % 64), bytes 2 and 3
// where the bytes are cut into three arrivals, then the bytes the client sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/form.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace venkoip::board {
namespace {

using fuzz::ExactCopy;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ModelDecode(std::string_view text) {
  std::string bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 3;
    } else {
      bytes += text[i] == '+' ? ' ' : text[i];
      i += 1;
    }
  }
  return bytes;
}

void CheckDecoding(std::string_view text) {
  const std::string decoded = DecodeFormComponent(ExactCopy(text).view());
  FUZZ_CHECK(decoded == ModelDecode(text));
  FUZZ_CHECK(decoded.size() <= text.size());
  std::string encoded;
  for (char c : text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    encoded += '%';
    encoded += kHex[static_cast<unsigned char>(c) >> 4];
    encoded += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  FUZZ_CHECK(DecodeFormComponent(ExactCopy(encoded).view()) == text);

  // The pairs: one per non-empty piece between "&", each the decoding of its two parts.
  const FormFields fields = DecodeForm(ExactCopy(text).view());
  std::size_t pieces = 0;
  std::string_view rest = text;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      FUZZ_CHECK(pieces < fields.size());
      const std::size_t eq = piece.find('=');
      FUZZ_CHECK(fields[pieces].first == ModelDecode(piece.substr(0, eq)));
      FUZZ_CHECK(fields[pieces].second ==
                 (eq == std::string_view::npos ? std::string() : ModelDecode(piece.substr(eq + 1))));
      ++pieces;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  FUZZ_CHECK(pieces == fields.size());
}

bool SameOutcome(const Assembly& a, const Assembly& b) {
  if (a.state != b.state || a.status != b.status || a.consumed != b.consumed ||
      a.closes_after != b.closes_after) {
    return false;
  }
  const HttpRequest& x = a.request;
  const HttpRequest& y = b.request;
  return x.method == y.method && x.target == y.target && x.path == y.path &&
         x.query == y.query && x.headers == y.headers && x.body == y.body;
}

// The answer's head has the status line, one line per field, Content-Length, Connection
// and the blank line, and nothing else.
void CheckAnswer(const HttpRequest& request) {
  HttpResponse response;
  response.status = 200;
  for (const auto& [name, value] : request.headers) response.SetHeader("X-Echo", value);
  response.SetHeader("Location", request.target);
  response.Set(request.body, request.Header("Content-Type"));
  const std::string bytes = SerializeResponse(response, true, true);
  FUZZ_CHECK(bytes.ends_with("\r\n\r\n"));
  const std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  FUZZ_CHECK(lines == 1 + response.headers.size() + 2 + 1);
  FUZZ_CHECK(std::count(bytes.begin(), bytes.end(), '\r') == static_cast<long>(lines));
}

}  // namespace
}  // namespace venkoip::board

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::board;
  venkoip::fuzz::InputReader input(data, size);
  const RequestLimits limits{16u + input.Byte(), input.Byte() % 64u};
  const std::uint8_t cut_a = input.Byte();
  const std::uint8_t cut_b = input.Byte();
  const std::string_view bytes = input.Rest();

  std::size_t scanned = 0;
  const Assembly whole = AssembleRequest(ExactCopy(bytes).view(), scanned, limits);
  FUZZ_CHECK(scanned <= bytes.size());

  // The same bytes in three arrivals, as the server's loop sees them.
  const std::size_t cut1 = std::min<std::size_t>(cut_a, bytes.size());
  const std::size_t cut2 = std::min<std::size_t>(cut1 + cut_b, bytes.size());
  scanned = 0;
  for (std::size_t end : {cut1, cut2, bytes.size()}) {
    const ExactCopy arrived(bytes.substr(0, end));
    const Assembly piece = AssembleRequest(arrived.view(), scanned, limits);
    if (piece.state == Assembly::State::kNeedMore && end != bytes.size()) continue;
    FUZZ_CHECK(SameOutcome(piece, whole));
    break;
  }

  switch (whole.state) {
    case Assembly::State::kNeedMore:
      FUZZ_CHECK(bytes.size() < limits.head_cap + limits.body_cap);
      break;
    case Assembly::State::kRefused:
      FUZZ_CHECK(whole.status == 400 || whole.status == 411 || whole.status == 413 ||
                 whole.status == 431);
      break;
    case Assembly::State::kComplete: {
      const HttpRequest& request = whole.request;
      const std::size_t head = whole.consumed - request.body.size();
      FUZZ_CHECK(whole.consumed <= bytes.size());
      FUZZ_CHECK(head <= limits.head_cap && request.body.size() <= limits.body_cap);
      FUZZ_CHECK(bytes.substr(head, request.body.size()) == request.body);
      FUZZ_CHECK(bytes.substr(0, head).ends_with("\n\n") || bytes.substr(0, head).ends_with("\n\r\n"));
      FUZZ_CHECK(request.path + (request.target.find('?') == std::string::npos ? "" : "?") +
                     request.query == request.target);
      // The parameters are there for every name the query and body give.
      for (const auto& [name, value] : DecodeForm(request.query)) FUZZ_CHECK(request.HasParam(name));
      [[maybe_unused]] const std::string param = request.Param("csrf");
      CheckAnswer(request);
      CheckDecoding(request.query);
      CheckDecoding(request.body);
      break;
    }
  }
  CheckDecoding(bytes.substr(0, bytes.find('\n')));
  return 0;
}
