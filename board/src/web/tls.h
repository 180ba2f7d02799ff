// The board listener's TLS: one OpenSSL context made from the web configuration's
// certificate chain and key, TLS 1.2 and later only.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace venkoip::board {

struct TlsCertificate {
  std::string cert_file;  // PEM: the server's certificate, then its chain
  std::string key_file;   // PEM: its private key
};

class TlsContext {
 public:
  // Loads and checks both files now. Throws std::runtime_error ("web config: the certificate
  // ... cannot be used for TLS ...") when they are not PEM or not a pair.
  explicit TlsContext(const TlsCertificate& files);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A new server-side connection on the socket `fd`; nullptr if OpenSSL cannot make one.
  SSL* Accept(int fd) const;

 private:
  SSL_CTX* context_ = nullptr;
};

}  // namespace venkoip::board
