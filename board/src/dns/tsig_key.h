// The key that signs the board's DNS updates (TSIG), read from a file in either of the two
// forms the servers' own tools print:
//
//   key "board-key" {                  # BIND's tsig-keygen
//           algorithm hmac-sha256;
//           secret "5BO6hUgBqXoPIy/pNSkwL3I7+LWEsevLPCFO/6uRH4o=";
//   };
//
//   key:                               # Knot's keymgr -t
//     - id: board-key
//       algorithm: hmac-sha256
//       secret: 5BO6hUgBqXoPIy/pNSkwL3I7+LWEsevLPCFO/6uRH4o=
//
// The file holds exactly one key. Only hmac-sha256 and hmac-sha512 are taken: an update is
// never sent unsigned, and a key the board cannot sign with is refused when it is read, not
// at the first update.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace venkoip::board {

// What is wrong with a key file, in words for the operator.
class TsigKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TsigKey {
  std::string name;       // as a DNS name, lower case, ending in '.' ("board-key.")
  std::string algorithm;  // "hmac-sha256" or "hmac-sha512"
  std::string secret;     // base64, as in the file (checked to decode)
};

// Parses a key file's text; throws TsigKeyError.
TsigKey ParseTsigKey(std::string_view text);

}  // namespace venkoip::board
