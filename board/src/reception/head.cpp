#include "reception/head.h"

#include <algorithm>

namespace venkoip::board {

namespace {

// RFC 9110 token characters: what a method and a field name are made of.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// A request target: visible ASCII only (the service percent-encodes everything else).
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

// A field value: visible characters, blanks and tabs; bytes from 0x80 are tolerated as
// obs-text. No other control character.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its LF and a CR before it).
std::string_view next_line(std::string_view& rest) {
  std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parse_request_line(std::string_view line, RequestHead& head) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(head.method) || !is_target(head.target)) return false;
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") return false;
  char minor = version[7];
  if (minor < '0' || minor > '9') return false;
  head.minor_version = minor - '0';
  return true;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::size_t leading_empty_lines(std::string_view bytes) {
  std::size_t n = 0;
  for (;;) {
    if (bytes.substr(n).starts_with("\r\n")) {
      n += 2;
    } else if (bytes.substr(n).starts_with("\n")) {
      n += 1;
    } else {
      return n;
    }
  }
}

std::size_t head_length(std::string_view bytes, std::size_t scanned) {
  // The head ends at an LF that follows another LF, with at most one CR between them, after
  // the empty lines that may come before the request line. Resume a little before where the
  // last scan stopped, so that an end split across two arrivals is still seen.
  const std::size_t start = leading_empty_lines(bytes);
  std::size_t from = std::max(scanned > 2 ? scanned - 2 : 0, start);
  for (std::size_t i = bytes.find('\n', from); i != std::string_view::npos;
       i = bytes.find('\n', i + 1)) {
    if (i >= start + 1 && bytes[i - 1] == '\n') return i + 1;
    if (i >= start + 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n') return i + 1;
  }
  return 0;
}

std::optional<RequestHead> parse_head(std::string_view bytes) {
  RequestHead head;
  std::string_view rest = bytes;
  rest.remove_prefix(leading_empty_lines(rest));
  if (!parse_request_line(next_line(rest), head)) return std::nullopt;
  for (;;) {
    if (rest.empty()) return std::nullopt;  // the blank line is missing
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // folded
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return std::nullopt;
    head.fields.push_back({name, value});
  }
  if (!rest.empty()) return std::nullopt;  // bytes after the blank line are not this head's
  return head;
}

std::vector<std::string_view> field_values(const RequestHead& head, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HeaderField& field : head.fields) {
    if (equals_ignoring_case(field.name, name)) values.push_back(field.value);
  }
  return values;
}

namespace {

// Whether a comma-separated field list holds this token.
bool lists_token(const RequestHead& head, std::string_view name, std::string_view token) {
  for (std::string_view value : field_values(head, name)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    }
  }
  return false;
}

}  // namespace

bool closes_after(const RequestHead& head) {
  if (lists_token(head, "Connection", "close")) return true;
  if (head.minor_version == 0) return !lists_token(head, "Connection", "keep-alive");
  return false;
}

bool announces_body(const RequestHead& head) {
  if (!field_values(head, "Transfer-Encoding").empty()) return true;
  for (std::string_view length : field_values(head, "Content-Length")) {
    if (length != "0") return true;
  }
  return false;
}

}  // namespace venkoip::board
