// The TSIG key file, from any bytes. Whatever the bytes:
// - nothing reads outside them, and a refusal is a TsigKeyError (nothing else escapes);
// - a key taken has a DNS name in lower case ending in '.', one of the two algorithms, and
//   a secret of standard base64;
// - the key taken reads back the same from both forms the board accepts, written anew from
//   it (so neither form takes a key the other would read differently).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/tsig_key.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::board;
  const venkoip::fuzz::ExactCopy text(
      std::string_view(reinterpret_cast<const char*>(data), size));
  TsigKey key;
  try {
    key = ParseTsigKey(text.view());
  } catch (const TsigKeyError&) {
    return 0;
  }
  FUZZ_CHECK(!key.name.empty() && key.name.back() == '.');
  for (char c : key.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  FUZZ_CHECK(key.algorithm == "hmac-sha256" || key.algorithm == "hmac-sha512");
  FUZZ_CHECK(!key.secret.empty() && key.secret.size() % 4 == 0);
  const std::string bind = "key \"" + key.name + "\" {\n\talgorithm " + key.algorithm +
                           ";\n\tsecret \"" + key.secret + "\";\n};\n";
  const std::string knot = "key:\n  - id: " + key.name + "\n    algorithm: " + key.algorithm +
                           "\n    secret: " + key.secret + "\n";
  for (const std::string& again : {bind, knot}) {
    const TsigKey read = ParseTsigKey(again);
    FUZZ_CHECK(read.name == key.name && read.algorithm == key.algorithm &&
               read.secret == key.secret);
  }
  return 0;
}
