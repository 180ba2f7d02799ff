// The board listener's access: the web configuration's parser, token hashing, the Host
// names answered, and the credentials a gate accepts.
#include <gtest/gtest.h>

#include <crypt.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "access/gate.h"
#include "access/tokens.h"
#include "access/web_config.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::TempDir;

// A bcrypt hash of `password` made by libcrypt, at the lowest cost so tests stay quick.
std::string Bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Given a null pointer and a zero count, libcrypt draws the salt from the system's random
  // source, so two calls for the same password give different hashes. A test that compares hashes
  // has to keep the string it got.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_rn returns a pointer into this buffer; the conversion to std::string on return copies
  // the hash out before the buffer goes.
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

std::string Base64(const std::string& text) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. "alice:right" is 11 bytes: (11 + 2) / 3 = 4 groups, 16 characters, 17 with the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  // The returned length leaves out the NUL, so this cuts it off; kept, it would become part of the
  // Authorization value.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

TEST(WebConfig, ParsesGoodFilesAndNamesTheFaultOfBadOnes) {
  const std::string hash = Bcrypt("secret");
  struct Case {
    const char* label;
    std::string text;
    // Otherwise a part of the message, looked up with find, so the rest of the wording may change
    // freely.
    const char* error;  // nullptr: parses
  };
  // The row "tls and users" is read again below as cases[2], so a new row must not go before it.
  // In the $2y$ row, substr(4) drops the "$2b$" prefix and keeps the cost, salt and digest.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"comments only", "# nothing yet\n", nullptr},
      {"tls and users",
       "tls_server_config:\n  cert_file: board.crt\n  key_file: /keys/board.key\n"
       "basic_auth_users:\n  alice: " + hash + "\n",
       nullptr},
      {"users without entries", "basic_auth_users:\n", nullptr},
      {"$2y$ hash (htpasswd's)", "basic_auth_users:\n  alice: \"$2y$" + hash.substr(4) + "\"\n", nullptr},
      {"not YAML", "tls_server_config: [\n", "not YAML"},
      {"a list", "- tls_server_config\n", "expected a mapping"},
      {"misspelt key", "basic_auth_user:\n  alice: " + hash + "\n", "basic_auth_user: unknown key"},
      {"tls not a mapping", "tls_server_config: board.crt\n", "tls_server_config: expected a mapping"},
      {"tls without key", "tls_server_config:\n  cert_file: board.crt\n", "key_file: missing"},
      {"tls without certificate", "tls_server_config:\n  key_file: board.key\n", "cert_file: missing"},
      {"client certificates",
       "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_auth_type: not supported"},
      {"users a list", "basic_auth_users:\n  - alice\n", "basic_auth_users: expected a mapping"},
      {"plain password", "basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"md5-crypt hash", "basic_auth_users:\n  alice: $1$abcdefgh$secretsecretsecret12\n",
       "not a bcrypt hash"},
      {"truncated bcrypt", "basic_auth_users:\n  alice: " + hash.substr(0, 20) + "\n", "not a bcrypt hash"},
      {"name with a colon", "basic_auth_users:\n  \"al:ice\": " + hash + "\n", "not a user name"},
      {"hash not a string", "basic_auth_users:\n  alice: [1]\n", "basic_auth_users.alice: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.error) {
      // The text alone decides here: no test creates the certificate or key it names. Reading
      // those files is tested through LoadWebConfig.
      EXPECT_NO_THROW(ParseWebConfig(c.text, "/etc/venkoip"));
      continue;
    }
    try {
      ParseWebConfig(c.text, "/etc/venkoip");
      // Without this, a bad text that parses would pass unnoticed. It does not end the test, so
      // the remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const WebConfigError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      // An error must not repeat a password or hash from the file. "secret" is the plain password
      // of one row and also sits inside the md5-crypt one, so a message quoting either value fails
      // here.
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      EXPECT_EQ(message.find(hash), std::string::npos) << message;
    }
  }

  WebConfig config = ParseWebConfig(cases[2].text, "/etc/venkoip");
  ASSERT_TRUE(config.tls);
  EXPECT_EQ(config.tls->cert_file, "/etc/venkoip/board.crt");  // beside the file
  // An absolute path stays as written; only a relative one is joined to the directory passed in.
  EXPECT_EQ(config.tls->key_file, "/keys/board.key");
  EXPECT_EQ(config.users, (std::map<std::string, std::string>{{"alice", hash}}));
}

TEST(WebConfig, LoadNamesTheFileAndTheFilesItCannotRead) {
  TempDir dir;
  // Only the configuration exists at first. The loop's second row needs board.crt to be absent, so
  // both PEM files are written after it.
  test::WriteFile(dir.File("web.yml"), "tls_server_config:\n  cert_file: board.crt\n  key_file: board.key\n");
  struct Case {
    const char* label;
    std::string path;
    std::string mentions;
  };
  const Case cases[] = {
      {"no such file", dir.File("none.yml"), "web config " + dir.File("none.yml") + ": No such file"},
      {"certificate missing", dir.File("web.yml"),
       "web config " + dir.File("web.yml") + ": tls_server_config.cert_file " + dir.File("board.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      LoadWebConfig(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const WebConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
  }
  // Neither file is PEM, yet the error expected below names cert_file: the certificate's fault is
  // the one reported when both are bad.
  test::WriteFile(dir.File("board.crt"), "not a certificate\n");
  test::WriteFile(dir.File("board.key"), "not a key\n");
  try {
    LoadWebConfig(dir.File("web.yml"));
    ADD_FAILURE() << "loaded";
  } catch (const WebConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("cert_file " + dir.File("board.crt") +
                                             ": not a PEM certificate"),
              std::string::npos)
        << error.what();
  }
}

TEST(Tokens, AreRandomAndKeptAsTheirSha256) {
  // Fixed digests pin both the algorithm and the lower-case hex form; a change to either would
  // stop stored hashes from matching.
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string a = NewToken();
  const std::string b = NewToken();
  // 64 hex digits, room for 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(HostAllowed, AnswersLoopbackNamesAddressesAndConfiguredNamesOnly) {
  const std::vector<std::string> names = {"board.example"};
  struct Case {
    const char* host;
    bool allowed;
  };
  // Letter case and a port make no difference, and any address literal passes, such as 192.0.2.7.
  // Names must match whole, so "board.example.evil" fails despite its beginning. An IPv6 address
  // needs both brackets, and brackets may hold only an address.
  const Case cases[] = {
      {"localhost", true},          {"LocalHost:8080", true},      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},     {"[::1]", true},               {"[::1]:8080", true},
      {"192.0.2.7:8443", true},     {"board.example", true},       {"BOARD.example:8443", true},
      {"", false},                  {":8080", false},              {"evil.example", false},
      {"board.example.evil", false}, {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false}, {"[::1", false},          {"::1", false},
      {"[board.example]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, names), c.allowed) << c.host;
}

TEST(Gate, AcceptsTheUsersPasswordsAndKnownTokensOnly) {
  WebConfig config;
  config.users["alice"] = Bcrypt("right");
  const std::string token = NewToken();
  // The lookup is handed the token's hash, not the token. It captures `token` by reference, so the
  // token has to outlive the gate.
  Gate gate(config, {}, [&](const std::string& hash) -> std::optional<Caller> {
    if (hash == TokenHash(token)) return Caller{"ci", Role::kRead};
    return std::nullopt;
  });
  struct Case {
    const char* label;
    std::string authorization;
    const char* caller;  // nullptr: refused
    // Compared only when a caller is expected; in refused rows it is filler.
    Role role;
  };
  // The order matters, because one gate serves all rows: the second right password meets a gate
  // that has already accepted it, and the wrong one after it must still be refused.
  const Case cases[] = {
      {"nothing", "", nullptr, Role::kRead},
      {"right password", "Basic " + Base64("alice:right"), "alice", Role::kAdmin},
      {"right password again (remembered)", "Basic " + Base64("alice:right"), "alice", Role::kAdmin},
      {"wrong password after a right one", "Basic " + Base64("alice:wrong"), nullptr, Role::kRead},
      {"empty password", "Basic " + Base64("alice:"), nullptr, Role::kRead},
      {"unknown user", "Basic " + Base64("bob:right"), nullptr, Role::kRead},
      {"scheme in lower case", "basic " + Base64("alice:right"), "alice", Role::kAdmin},
      {"no colon", "Basic " + Base64("alice"), nullptr, Role::kRead},
      {"not base64", "Basic !!!!", nullptr, Role::kRead},
      {"no scheme", Base64("alice:right"), nullptr, Role::kRead},
      {"known token", "Bearer " + token, "ci", Role::kRead},
      {"unknown token", "Bearer " + NewToken(), nullptr, Role::kRead},
      {"token as a password", "Basic " + Base64("ci:" + token), nullptr, Role::kRead},
      {"empty token", "Bearer ", nullptr, Role::kRead},
      {"other scheme", "Digest username=\"alice\"", nullptr, Role::kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Caller> caller = gate.Authenticate(c.authorization);
    if (!c.caller) {
      // The message is evaluated only on failure, when `caller` does hold a value, so the
      // dereference is sound.
      EXPECT_FALSE(caller) << caller->name;
      continue;
    }
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->name, c.caller);
    EXPECT_EQ(caller->role, c.role);
  }
}

TEST(Gate, WithoutAWebConfigurationAsksNobody) {
  // No configuration differs from one with users: here an empty Authorization is accepted as an
  // admin, while the gate above refuses it. The lookup knows no token, so the acceptance cannot
  // come from there.
  Gate gate(std::nullopt, {}, [](const std::string&) { return std::nullopt; });
  std::optional<Caller> caller = gate.Authenticate("");
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->role, Role::kAdmin);
  EXPECT_FALSE(gate.guarded());
}

TEST(Roles, AdminMayDoEverythingReadOnlyRead) {
  // The role held comes first, the role needed second.
  EXPECT_TRUE(Permits(Role::kAdmin, Role::kAdmin));
  EXPECT_TRUE(Permits(Role::kAdmin, Role::kRead));
  EXPECT_TRUE(Permits(Role::kRead, Role::kRead));
  // The one refused pair, and the one that shows swapped arguments.
  EXPECT_FALSE(Permits(Role::kRead, Role::kAdmin));
}

}  // namespace
}  // namespace venkoip::board
