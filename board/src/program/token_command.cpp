/*
 * Opens the store named by options.db, adds, lists or removes an API token there, and returns the
 * exit code. The token itself exists only while it is being added: the store receives its hash,
 * and the caller sees the text once. The token and the list go to stdout, so a script can capture
 * them without the remarks on stderr.
 */
#include "program/token_command.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "access/tokens.h"
#include "store/open_store.h"

namespace venkoip::board {

namespace {

// The division drops the milliseconds: 1500 gives "1970-01-01T00:00:01Z".
std::string UtcText(TimeMs ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// options.token must hold a command. Messages name the database by its display text, not by
// options.db itself.
int RunTokenCommand(const Options& options) {
  const TokenCommand& command = *options.token;
  const std::string db = StoreDisplayText(options.db);
  std::unique_ptr<Store> store = OpenStore(options.db);
  switch (command.action) {
    case TokenCommand::Action::kAdd: {
      const std::string token = NewToken();
      const TimeMs now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      // Stored before it is printed, so if AddToken throws, no token has been shown that the store
      // does not know.
      store->AddToken(ApiToken{command.name, command.role, TokenHash(token), now});
      std::printf("%s\n", token.c_str());
      std::fprintf(stderr,
                   "venkoip-board: token \"%s\" (%s) added to %s; it is shown this once, only "
                   "its hash is kept. Send it as \"Authorization: Bearer TOKEN\".\n",
                   command.name.c_str(), std::string(RoleName(command.role)).c_str(),
                   db.c_str());
      return 0;
    }
    case TokenCommand::Action::kList:
      for (const ApiToken& token : store->Tokens()) {
        std::printf("%s\t%s\t%s\n", token.name.c_str(), std::string(RoleName(token.role)).c_str(),
                    UtcText(token.created).c_str());
      }
      return 0;
    case TokenCommand::Action::kRemove:
      if (!store->RemoveToken(command.name)) {
        std::fprintf(stderr, "venkoip-board: token: no token \"%s\" in %s\n", command.name.c_str(),
                     db.c_str());
        return 1;
      }
      std::fprintf(stderr, "venkoip-board: token \"%s\" removed from %s\n", command.name.c_str(),
                   db.c_str());
      return 0;
  }
  return 1;
}

}  // namespace venkoip::board
