#include "access/forgery.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace venkoip::board {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

OriginCheck CheckOrigin(std::string_view sec_fetch_site, std::string_view origin,
                        std::string_view host, bool tls) {
  // Sec-Fetch-Site is the browser's own judgement and cannot be set by a page; it is also
  // sent where Origin is "null" (the board's pages send no referrer, which makes a form's
  // Origin "null" in some browsers).
  if (!sec_fetch_site.empty()) return {sec_fetch_site == "same-origin", true};
  if (!origin.empty()) {
    const std::string own = std::string(tls ? "https://" : "http://") + std::string(host);
    return {!host.empty() && SameText(origin, own), true};
  }
  return {true, false};
}

FormTokens::FormTokens() {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    throw std::runtime_error("cannot draw the anti-forgery secret from OpenSSL's generator");
  }
}

std::string FormTokens::For(std::string_view caller) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(caller.data()), caller.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 15];
  }
  return text;
}

bool FormTokens::Valid(std::string_view caller, std::string_view token) const {
  const std::string expected = For(caller);
  return token.size() == expected.size() &&
         CRYPTO_memcmp(token.data(), expected.data(), expected.size()) == 0;
}

}  // namespace venkoip::board
