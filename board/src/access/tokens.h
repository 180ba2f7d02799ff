// API tokens for scripts: random, shown once, kept only as their SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace venkoip::board {

// A new token: 32 bytes from OpenSSL's generator, as 64 hexadecimal digits. Throws
// std::runtime_error when the generator cannot be seeded.
std::string NewToken();

// The SHA-256 of the token, as 64 lowercase hexadecimal digits: what the store keeps. A
// token has 256 random bits, so a plain hash is enough; a slow one would only slow every
// request.
std::string TokenHash(std::string_view token);

}  // namespace venkoip::board
