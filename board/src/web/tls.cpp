#include "web/tls.h"

#include <openssl/err.h>

#include <stdexcept>

namespace venkoip::board {

TlsContext::TlsContext(const TlsCertificate& files) {
  context_ = SSL_CTX_new(TLS_server_method());
  const bool usable =
      context_ != nullptr && SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) == 1 &&
      SSL_CTX_use_certificate_chain_file(context_, files.cert_file.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(context_, files.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(context_) == 1;
  ERR_clear_error();
  if (!usable) {
    SSL_CTX_free(context_);
    throw std::runtime_error("web config: the certificate " + files.cert_file + " and key " +
                             files.key_file +
                             " cannot be used for TLS (not PEM, or not a pair)");
  }
  // A client may not ask for a renegotiation: each one costs the server a handshake, and a
  // connection could ask for them without end.
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
  // Writes go in parts through the bounded loop (web/stream.cpp), and an idle keep-alive
  // connection gives its buffers back.
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

SSL* TlsContext::Accept(int fd) const {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  if (SSL_set_fd(ssl, fd) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

}  // namespace venkoip::board
