// The HTTP/1.x request head, parsed from memory: no socket in here, so every malformed
// head is a table test and the whole parse can be fuzzed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace venkoip::board {

struct HeaderField {
  std::string_view name;   // as sent; compare without regard to case
  std::string_view value;  // without the surrounding blanks
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // the x of HTTP/1.x
  std::vector<HeaderField> fields;
};

// The number of bytes of empty lines (CR LF or LF) at the start of `bytes`. A server
// ignores them before a request line (RFC 9112 2.2): a client may send a CR LF after a body.
std::size_t leading_empty_lines(std::string_view bytes);

// The length of the head at the start of `bytes`, through the blank line that ends it, or 0
// while that blank line has not arrived; the empty lines before it count as part of it.
// Lines end with LF, optionally preceded by CR.
// `scanned` is how many bytes an earlier call already looked at, so a head that arrives a
// byte at a time is scanned once, not once per byte.
std::size_t head_length(std::string_view bytes, std::size_t scanned = 0);

// Parses a complete head (as delimited by head_length). Nothing for anything that is not a
// well-formed HTTP/1.x request head: a bad request line, a field without a colon, blanks
// before the colon, a folded line, a control character.
std::optional<RequestHead> parse_head(std::string_view head);

// Whether the connection closes after the answer: HTTP/1.1 keeps it unless the client sent
// "Connection: close"; HTTP/1.0 closes it unless the client sent "Connection: keep-alive".
bool closes_after(const RequestHead& head);

// Whether the request announces a body (a Transfer-Encoding, or a Content-Length other than
// 0). A report has none, and skipping one would only give a hostile client more to send.
bool announces_body(const RequestHead& head);

// The values of every field with this name (case-insensitive), in the order sent.
std::vector<std::string_view> field_values(const RequestHead& head, std::string_view name);

bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace venkoip::board
