// The web configuration file (--web-config), in the form operators know from the
// Prometheus ecosystem's exporters:
//
//   tls_server_config:
//     cert_file: board.crt        # relative paths are read from the file's folder
//     key_file: board.key
//   basic_auth_users:
//     alice: $2b$10$...           # bcrypt hashes only
//
// Unknown keys are refused, as that convention does, so a misspelt key cannot silently
// leave the board open; so are the TLS settings this board does not implement (client
// certificates, cipher lists), rather than ignored.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace venkoip::board {

// What is wrong with a web configuration, with the file's name when it was read from one.
class WebConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsFiles {
  std::string cert_file;  // PEM, the server's certificate (and its chain)
  std::string key_file;   // PEM, its private key
};

struct WebConfig {
  std::optional<TlsFiles> tls;
  std::map<std::string, std::string> users;  // name -> bcrypt hash
};

// Parses the file's text; relative paths are resolved against `folder`. Throws
// WebConfigError naming the key at fault. An empty document is a configuration with no TLS
// and no users (only tokens then get in).
WebConfig ParseWebConfig(const std::string& text, const std::string& folder);

// Reads and parses the file at `path`, and checks that the certificate and key files are a
// PEM certificate and its key. Throws WebConfigError: "web config PATH: <problem>".
WebConfig LoadWebConfig(const std::string& path);

// Whether `hash` is a bcrypt hash ($2a$, $2b$ or $2y$) that libcrypt accepts.
bool IsBcryptHash(const std::string& hash);

}  // namespace venkoip::board
