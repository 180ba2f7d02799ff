/*
 * Turns the YAML web configuration into TLS file paths and a map of user names to bcrypt hashes,
 * refusing keys it does not know. LoadWebConfig reads the file, has ParseWebConfig build the
 * result, and then tries the TLS pair in OpenSSL if one was given. ParseWebConfig opens no files
 * itself; it needs the folder only to resolve relative paths. Problems found on the way are thrown
 * as WebConfigError, and LoadWebConfig puts the configuration's path in front of the message.
 */
#include "access/web_config.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

namespace venkoip::board {

namespace {

std::string Text(const YAML::Node& node, const std::string& where) {
  if (!node.IsScalar()) throw WebConfigError(where + ": expected a string");
  return node.Scalar();
}

std::string Resolve(const std::string& path, const std::string& folder) {
  // An empty path stays empty so that ParseTls still sees it as missing; joined to the folder it
  // would pass that test. With folder "/etc/board", "tls/cert.pem" becomes
  // "/etc/board/tls/cert.pem", while an absolute path is kept as written.
  if (path.empty() || path.front() == '/' || folder.empty()) return path;
  return folder + "/" + path;
}

TlsFiles ParseTls(const YAML::Node& node, const std::string& folder) {
  if (!node.IsMap()) throw WebConfigError("tls_server_config: expected a mapping");
  TlsFiles tls;
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    const std::string where = "tls_server_config." + key;
    if (key == "cert_file") {
      tls.cert_file = Resolve(Text(entry.second, where), folder);
    } else if (key == "key_file") {
      tls.key_file = Resolve(Text(entry.second, where), folder);
    } else {
      throw WebConfigError(where + ": not supported by this board (it reads cert_file and "
                                   "key_file)");
    }
  }
  // Tested after the loop because the two keys may come in either order; this catches an absent
  // key as well as an empty value.
  if (tls.cert_file.empty()) throw WebConfigError("tls_server_config.cert_file: missing");
  if (tls.key_file.empty()) throw WebConfigError("tls_server_config.key_file: missing");
  return tls;
}

std::map<std::string, std::string> ParseUsers(const YAML::Node& node) {
  std::map<std::string, std::string> users;
  // A key written with nothing after it parses as null and means no users, not an error.
  if (node.IsNull()) return users;
  if (!node.IsMap()) throw WebConfigError("basic_auth_users: expected a mapping of names to hashes");
  for (const auto& entry : node) {
    const std::string name = Text(entry.first, "basic_auth_users");
    // The name travels in a Basic header as "name:password": a colon could not be parsed
    // back.
    if (name.empty() || name.find(':') != std::string::npos) {
      throw WebConfigError("basic_auth_users: \"" + name + "\" is not a user name (empty or with a colon)");
    }
    const std::string hash = Text(entry.second, "basic_auth_users." + name);
    // The hash is not quoted back: it is as good as a password to an offline attack.
    if (!IsBcryptHash(hash)) {
      throw WebConfigError("basic_auth_users." + name + ": not a bcrypt hash ($2b$...)");
    }
    // A later entry with the same name replaces the earlier one.
    users[name] = hash;
  }
  return users;
}

// Opening the file first lets a missing or forbidden one be reported with the system's reason,
// before OpenSSL would call it bad PEM.
void CheckReadable(const std::string& path, const std::string& what) {
  std::ifstream file(path);
  if (!file) {
    // Saved at once, since building the message below may allocate and change errno.
    const int error = errno;
    throw WebConfigError("tls_server_config." + what + " " + path + ": " + std::strerror(error));
  }
}

// OpenSSL's reason for the first failure it queued (the cause; later ones say where), and
// its queue emptied.
std::string OpensslReason() {
  // Peeking leaves the code queued, so the queue is emptied separately; the reason text is looked
  // up from the copied code and does not depend on the queue.
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown reason";
}

// Loads the pair the way the listener will, so that a wrong file stops the start here, with
// the web configuration's name, rather than as a listener that cannot be made.
void CheckTlsPair(const TlsFiles& tls) {
  CheckReadable(tls.cert_file, "cert_file");
  CheckReadable(tls.key_file, "key_file");
  // This context serves only for the trial and is freed on every way out, including the throws
  // below.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                             SSL_CTX_free);
  if (!context) throw WebConfigError("OpenSSL cannot make a TLS context: " + OpensslReason());
  if (SSL_CTX_use_certificate_chain_file(context.get(), tls.cert_file.c_str()) != 1) {
    throw WebConfigError("tls_server_config.cert_file " + tls.cert_file +
                         ": not a PEM certificate (" + OpensslReason() + ")");
  }
  // The certificate has to be loaded before the key, or there would be nothing to compare the key
  // with here.
  if (SSL_CTX_use_PrivateKey_file(context.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL compares the key with the certificate as it loads it.
    if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
      // This message does not go through OpensslReason, so the queue is emptied here; a leftover
      // error could be taken for the cause of a later failure.
      ERR_clear_error();
      throw WebConfigError("tls_server_config.key_file " + tls.key_file +
                           " is not the key of the certificate " + tls.cert_file);
    }
    throw WebConfigError("tls_server_config.key_file " + tls.key_file +
                         ": not a PEM private key (" + OpensslReason() + ")");
  }
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    throw WebConfigError("tls_server_config.key_file " + tls.key_file +
                         " is not the key of the certificate " + tls.cert_file);
  }
}

}  // namespace

bool IsBcryptHash(const std::string& hash) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  // Hashes an empty password with the given hash as the setting, only to learn whether libcrypt
  // accepts it; the result is not compared with anything. libcrypt reports a refusal as null or as
  // text starting with '*'. The call costs a full bcrypt run, so each configured user adds that
  // time to loading.
  crypt_data data{};
  const char* result = crypt_rn("", hash.c_str(), &data, sizeof data);
  return result != nullptr && result[0] != '*';
}

WebConfig ParseWebConfig(const std::string& text, const std::string& folder) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    throw WebConfigError("not YAML: " + error.msg + " (line " + std::to_string(error.mark.line + 1) + ")");
  }
  WebConfig config;
  // An empty document is valid and gives a configuration with neither TLS nor users.
  if (root.IsNull()) return config;
  if (!root.IsMap()) throw WebConfigError("expected a mapping (tls_server_config, basic_auth_users)");
  for (const auto& entry : root) {
    const std::string key = entry.first.as<std::string>();
    if (key == "tls_server_config") {
      config.tls = ParseTls(entry.second, folder);
    } else if (key == "basic_auth_users") {
      config.users = ParseUsers(entry.second);
    } else {
      throw WebConfigError(key + ": unknown key (this board reads tls_server_config and "
                                 "basic_auth_users)");
    }
  }
  return config;
}

WebConfig LoadWebConfig(const std::string& path) {
  try {
    std::ifstream file(path);
    if (!file) {
      const int error = errno;
      throw WebConfigError(std::strerror(error));
    }
    std::ostringstream text;
    text << file.rdbuf();
    // The file's folder is the base for relative paths: "conf/web.yml" gives "conf" and a bare
    // "web.yml" gives ".". For "/web.yml" the slash is at 0, and the minimum length of 1 keeps "/"
    // instead of an empty folder, which Resolve would treat as no folder at all.
    const std::size_t slash = path.rfind('/');
    WebConfig config =
        ParseWebConfig(text.str(), slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1)));
    if (config.tls) CheckTlsPair(*config.tls);
    return config;
  } catch (const WebConfigError& error) {
    throw WebConfigError("web config " + path + ": " + error.what());
  }
}

}  // namespace venkoip::board
