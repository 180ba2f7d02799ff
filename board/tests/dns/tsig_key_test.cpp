/*
 * Checks ParseTsigKey on the two notations it reads, BIND's key block and Knot's YAML. Good texts
 * must give the same normalised fields whichever notation they use; faulty ones must throw a
 * TsigKeyError whose message contains the expected words.
 */
#include "dns/tsig_key.h"

#include <gtest/gtest.h>

#include <string>

namespace venkoip::board {
namespace {

constexpr const char* kSecret = "5BF8hYqGrRkSRv/kQVocS8Z6+NECcmmSDPKV/5iRD2v=";

TEST(TsigKey, ReadsWhatTheServersToolsPrint) {
  struct Case {
    const char* label;
    std::string text;
    std::string name, algorithm;
  };
  // Names come out in lower case with one trailing dot, so "Board-Key" becomes "board-key." and
  // "board.example." gains no second dot. The comment line before Knot's section also holds a key
  // and has to be skipped.
  const Case cases[] = {
      {"tsig-keygen", std::string("key \"Board-Key\" {\n\talgorithm hmac-sha256;\n\tsecret \"") +
                          kSecret + "\";\n};\n",
       "board-key.", "hmac-sha256"},
      {"bind, comments of every kind and a bare name",
       std::string("# made for the board\nkey board.example. { // the key\n algorithm "
                   "HMAC-SHA512; /* long */ secret \"") +
           kSecret + "\"; };",
       "board.example.", "hmac-sha512"},
      {"keymgr -t", std::string("# hmac-sha256:board-key:") + kSecret +
                        "\nkey:\n  - id: board-key\n    algorithm: hmac-sha256\n    secret: " +
                        kSecret + "\n",
       "board-key.", "hmac-sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TsigKey key = ParseTsigKey(c.text);
    EXPECT_EQ(key.name, c.name);
    EXPECT_EQ(key.algorithm, c.algorithm);
    // The secret is kept as base64 text with its case untouched, unlike the name and algorithm.
    EXPECT_EQ(key.secret, kSecret);
  }
}

TEST(TsigKey, RefusesWhatItCannotSignWithNamingTheFault) {
  const std::string secret = kSecret;
  struct Case {
    std::string text;
    std::string says;
  };
  // In both notations the second key is incomplete as well, yet the message must be about there
  // being more than one. Unknown options such as owner and role are refused by name and not
  // skipped.
  const Case cases[] = {
      {"", "no key"},
      {"key \"k\" { algorithm hmac-sha384; secret \"" + secret + "\"; };", "hmac-sha384"},
      {"key \"k\" { algorithm hmac-md5; secret \"" + secret + "\"; };", "hmac-md5"},
      {"key \"k\" { algorithm hmac-sha256; };", "no secret"},
      {"key \"k\" { secret \"" + secret + "\"; };", "no algorithm"},
      {"key \"k\" { algorithm hmac-sha256; secret \"not base64!\"; };", "not base64"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; owner x; };", "owner"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; };\nkey \"j\" { };",
       "more than one key"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\";", "'}' is missing"},
      {"key \"a b\" { algorithm hmac-sha256; secret \"" + secret + "\"; };", "character"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; /* open", "not closed"},
      {"key:\n  - id: k\n    algorithm: hmac-sha256\n    secret: " + secret +
           "\n  - id: j\n",
       "more than one key"},
      {"key:\n  - id: k\n    algorithm: hmac-sha256\n    secret: " + secret + "\n    role: x\n",
       "role"},
      {"keys:\n  - id: k\n", "does not begin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseTsigKey(c.text);
      ADD_FAILURE() << "taken";
    } catch (const TsigKeyError& error) {
      // The full message is printed on a mismatch, which shows which other check refused the text
      // first.
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace venkoip::board
