// The command line of venkoip-board: the options of a running board, and the "forget" and
// "token" subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/role.h"
#include "reception/address.h"
#include "reception/endpoint.h"

namespace venkoip::board {

// "token add NAME --role ROLE", "token list", "token remove NAME".
struct TokenCommand {
  enum class Action { kAdd, kList, kRemove } action = Action::kList;
  std::string name;
  Role role = Role::kRead;
};

struct Options {
  std::string db = "board.sqlite";
  std::int64_t keep_days = 30;
  std::optional<std::int64_t> grace_seconds;  // none: 10% of the interval, at least 60 s
  std::int64_t max_interval_minutes = 7 * 24 * 60;
  std::int64_t max_sites = 100000;
  std::int64_t new_sites_per_hour = 100;
  std::vector<Cidr> trusted_proxies;
  std::vector<std::string> on_event;  // commands
  std::vector<std::string> webhook;   // URLs
  Endpoint reports = *parse_endpoint("0.0.0.0:80");
  Endpoint board = *parse_endpoint("127.0.0.1:8080");
  std::int64_t head_timeout_seconds = 10;
  std::int64_t report_threads = 2;
  std::int64_t sender_rate = 100;  // reports per second per sender; 0: no limit
  std::optional<std::string> web_config;  // the file's path
  std::vector<std::string> board_hosts;   // Host names answered beside the loopback ones
  std::optional<std::string> dns_config;  // --dns-config FILE: publish the sites in DNS

  bool help = false;
  bool version = false;
  std::optional<std::string> forget;  // the site key of "forget SITE_KEY"
  std::optional<TokenCommand> token;
  std::optional<std::string> check_dns_config;  // --check-dns-config FILE
};

// Parses argv (without argv[0]). Throws std::invalid_argument with a message naming the
// option for anything it cannot use.
Options parse_options(const std::vector<std::string>& args);

// What --help prints: every option with its default, and every event with the variables a
// hook command receives for it (from events/catalogue.h).
std::string usage_text();

}  // namespace venkoip::board
