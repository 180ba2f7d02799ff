// The parameters of a query string or of an application/x-www-form-urlencoded body, decoded
// from memory: no socket in here, so the decoding is a table test and a fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venkoip::board {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// One name or value: "%" and two hex digits (either case) is that byte, "+" is a space, and
// any other byte, a "%" without two hex digits after it included, stands for itself.
std::string DecodeFormComponent(std::string_view text);

// "a=1&b=x+y&c": the pairs in the order sent, names and values decoded as above. A piece
// without "=" is a name with an empty value; empty pieces ("a=1&&b=2", a trailing "&") are
// skipped. Never fails: any bytes give some list.
FormFields DecodeForm(std::string_view text);

}  // namespace venkoip::board
