/*
 * Turns a key file's text into a checked TsigKey or throws. ParseTsigKey tells the form by the
 * first line that is neither blank nor a '#' comment, then hands the whole text to ParseBind or
 * ParseKnot. Both gather name, algorithm and secret as optionals, so a field given twice or not at
 * all is told apart from an empty one. Both end in Complete, which brings name and algorithm to
 * one spelling and checks the secret, so the two forms obey the same rules.
 */
#include "dns/tsig_key.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace venkoip::board {

namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char may
// hold.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Bytes of standard base64 (with its padding); nothing when the text is not that.
std::optional<std::size_t> Base64Bytes(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // only the last two may be padding
      ++padding;
    } else if (padding != 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                 c == '/')) {
      return std::nullopt;
    }
  }
  // Four characters carry three bytes, less one for each '=': "QUI=" gives 4 / 4 * 3 - 1 = 2. The
  // length is a multiple of four here, so the division is exact.
  return text.size() / 4 * 3 - padding;
}

// The final '.' is taken off for the checks and put back at the end, so "Board-Key" and
// "board-key." both become "board-key.".
std::string KeyName(std::string_view name) {
  std::string lower = Lower(name);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  // 253 characters without the final '.' are the most that fit DNS's limit of 255 bytes, which
  // also counts a length byte before the first label and the root's.
  if (lower.empty() || lower.size() > 253) throw TsigKeyError("the key's name is empty or too long");
  std::size_t label = 0;
  for (char c : lower) {
    if (c == '.') {
      if (label == 0) throw TsigKeyError("the key's name \"" + lower + "\" has an empty label");
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) throw TsigKeyError("the key's name has a label longer than 63 bytes");
    } else {
      throw TsigKeyError("the key's name \"" + std::string(name) +
                         "\" holds a character a DNS name cannot");
    }
  }
  // The loop finds an empty label only at a '.', so the last label is checked here: "a.." loses
  // one '.' above, and the one left ends the name with a count of 0.
  if (label == 0) throw TsigKeyError("the key's name \"" + lower + "\" has an empty label");
  return lower + ".";
}

std::string Algorithm(std::string_view algorithm) {
  std::string lower = Lower(algorithm);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "hmac-sha256" || lower == "hmac-sha512") return lower;
  if (lower == "hmac-sha384") {
    throw TsigKeyError("hmac-sha384 keys cannot be used (the DNS library names that algorithm "
                       "wrongly); make a hmac-sha256 or hmac-sha512 key");
  }
  throw TsigKeyError("the key's algorithm \"" + std::string(algorithm) +
                     "\" is not taken; use hmac-sha256 or hmac-sha512");
}

TsigKey Complete(std::optional<std::string> name, std::optional<std::string> algorithm,
                 std::optional<std::string> secret) {
  if (!name) throw TsigKeyError("the key has no name");
  if (!algorithm) throw TsigKeyError("the key has no algorithm");
  if (!secret) throw TsigKeyError("the key has no secret");
  // The secret stays as the file's text; decoding is left to whoever signs, and only its form and
  // length are checked below.
  TsigKey key{KeyName(*name), Algorithm(*algorithm), *secret};
  const std::optional<std::size_t> bytes = Base64Bytes(key.secret);
  if (!bytes || *bytes == 0) throw TsigKeyError("the key's secret is not base64");
  return key;
}

// BIND's form: words, quoted strings and the marks { } ; with #, // and /* */ comments.
struct Token {
  enum Kind { kWord, kQuoted, kMark, kEnd } kind;
  std::string text;
};

// The list ends in a single kEnd, which no step of ParseBind moves past; that is why it can read
// tokens[at] without a bounds check.
std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#' || text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) throw TsigKeyError("a comment is not closed");
      i = end + 2;
    } else if (c == '{' || c == '}' || c == ';') {
      tokens.push_back({Token::kMark, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      const std::size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) throw TsigKeyError("a quoted text is not closed");
      tokens.push_back({Token::kQuoted, std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      // Comment marks count only where a token could begin. Inside a word '#' and '/' are ordinary
      // characters, so an unquoted secret such as "ab//cd" is read whole.
      const std::size_t start = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
             text[i] != '{' && text[i] != '}' && text[i] != ';' && text[i] != '"') {
        ++i;
      }
      tokens.push_back({Token::kWord, std::string(text.substr(start, i - start))});
    }
  }
  tokens.push_back({Token::kEnd, ""});
  return tokens;
}

TsigKey ParseBind(std::string_view text) {
  const std::vector<Token> tokens = Tokens(text);
  std::size_t at = 0;
  // The kind is compared as well as the text, so a quoted ";" does not pass for the mark.
  auto expect_mark = [&](const char* mark) {
    if (tokens[at].kind != Token::kMark || tokens[at].text != mark) {
      throw TsigKeyError(std::string("expected '") + mark + "' where the file has \"" +
                         tokens[at].text + "\"");
    }
    ++at;
  };
  auto value = [&]() -> std::string {
    if (tokens[at].kind != Token::kWord && tokens[at].kind != Token::kQuoted) {
      throw TsigKeyError("a value is missing before \"" + tokens[at].text + "\"");
    }
    return tokens[at++].text;
  };
  if (tokens[at].kind != Token::kWord || tokens[at].text != "key") {
    throw TsigKeyError("the file does not begin with a key (key \"NAME\" { ... };)");
  }
  ++at;
  std::optional<std::string> name = value(), algorithm, secret;
  expect_mark("{");
  while (!(tokens[at].kind == Token::kMark && tokens[at].text == "}")) {
    if (tokens[at].kind == Token::kEnd) throw TsigKeyError("the key is not closed: '}' is missing");
    if (tokens[at].kind != Token::kWord) {
      throw TsigKeyError("expected algorithm or secret where the file has \"" + tokens[at].text +
                         "\"");
    }
    const std::string statement = tokens[at++].text;
    std::optional<std::string>* slot = statement == "algorithm" ? &algorithm
                                       : statement == "secret"  ? &secret
                                                                : nullptr;
    if (slot == nullptr) throw TsigKeyError("unknown statement \"" + statement + "\" in the key");
    // A slot counts as filled even by an empty value, so a second statement cannot replace the
    // first. The order of the two statements is free.
    if (*slot) throw TsigKeyError("\"" + statement + "\" is given twice");
    *slot = value();
    expect_mark(";");
  }
  ++at;
  expect_mark(";");
  if (tokens[at].kind == Token::kWord && tokens[at].text == "key") {
    throw TsigKeyError("the file holds more than one key; give the board one");
  }
  if (tokens[at].kind != Token::kEnd) {
    throw TsigKeyError("unexpected \"" + tokens[at].text + "\" after the key");
  }
  return Complete(name, algorithm, secret);
}

// Knot's form: "key:" and one list item with id, algorithm and secret.
TsigKey ParseKnot(std::string_view text) {
  std::optional<std::string> name, algorithm, secret;
  bool in_key = false;
  std::size_t start = 0;
  // The '<=' gives the text after a final newline its turn as an empty line. The loop still ends:
  // for "key:" the end is 4, and start becomes 5, past the size.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Cuts at a '#' even within quotes. No name, algorithm or secret that Complete takes contains
    // one.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    // This also takes the '\r' off lines that end in "\r\n". Indentation goes next, so nesting is
    // not checked.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    if (line.empty()) continue;
    if (!in_key) {
      if (line != "key:") throw TsigKeyError("the file does not begin with \"key:\"");
      in_key = true;
      continue;
    }
    // A "- " that comes once the id is known begins another key.
    if (line.starts_with("- ")) {
      if (name) throw TsigKeyError("the file holds more than one key; give the board one");
      line.remove_prefix(2);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw TsigKeyError("expected \"NAME: VALUE\" where the file has \"" + std::string(line) +
                         "\"");
    }
    const std::string field(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The size check keeps a lone quote from counting as both its own opening and its closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::optional<std::string>* slot = field == "id"          ? &name
                                       : field == "algorithm" ? &algorithm
                                       : field == "secret"    ? &secret
                                                              : nullptr;
    if (slot == nullptr) throw TsigKeyError("unknown key field \"" + field + "\"");
    if (*slot) throw TsigKeyError("\"" + field + "\" is given twice");
    *slot = std::string(value);
  }
  return Complete(name, algorithm, secret);
}

}  // namespace

TsigKey ParseTsigKey(std::string_view text) {
  // Knot's form is told by its first line that is no comment.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.front() != '#') return line.starts_with("key:") ? ParseKnot(text)
                                                                               : ParseBind(text);
    at = end + 1;
  }
  throw TsigKeyError("the file holds no key");
}

}  // namespace venkoip::board
