/*
 * Turns the argument list into one Options value in a single pass from left to right, and builds
 * the help text. Each argument is matched by name, its value is taken from the same or the next
 * argument and checked at once, so the first bad one in the order given is the one reported. Rules
 * that join several options wait until the pass is over, because options may still follow the one
 * they depend on. Every refusal is a std::invalid_argument. The help joins a fixed text with lists
 * made from the event catalogue.
 */
#include "program/options.h"

#include <charconv>
#include <stdexcept>

#include "events/catalogue.h"

namespace venkoip::board {

namespace {

// Reads the whole text as a decimal number with both bounds included. The option's name is passed
// along only for the error message, which also gives the range and the text as it was typed.
std::int64_t number(const std::string& option, const std::string& text, std::int64_t min,
                    std::int64_t max) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so its success alone is not enough:
  // "10s" parses as 10, with end at the "s", and the comparison with the end of the text refuses
  // it. A leading space or "+" is refused too, and a number too large for 64 bits sets error. "-1"
  // parses and then fails on min where min is 0 or more.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    throw std::invalid_argument(option + ": expected a whole number from " +
                                std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
                                text + "\"");
  }
  return value;
}

// Wraps parse_endpoint so that a failure names the option and shows the expected form; the result
// is dereferenced only after the check.
Endpoint endpoint(const std::string& option, const std::string& text) {
  auto parsed = parse_endpoint(text);
  if (!parsed) {
    throw std::invalid_argument(option + ": expected ADDRESS:PORT (e.g. 0.0.0.0:80 or [::]:80), not \"" +
                                text + "\"");
  }
  return *parsed;
}

}  // namespace

// An option that holds one value may be repeated and the last one wins, while the vector options
// gather their values in the order given. Seeing --help or --version only sets a flag and the pass
// goes on, so a bad argument after it still throws.
Options parse_options(const std::vector<std::string>& args) {
  Options options;
  // options.db starts with a default, so its value cannot tell whether --db was given; "--db
  // board.sqlite" and no --db at all look the same there. The checks after the loop need the
  // difference.
  bool db_given = false;
  bool role_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Without an inline value this moves i on to the next argument, so a branch must call it at
    // most once and keep the result if it needs it twice. The next argument is taken whatever it
    // looks like: "--grace -5" reaches number() as "-5" and is refused there by the range.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw std::invalid_argument(name + ": a value is missing");
      return args[++i];
    };
    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--version") {
      options.version = true;
    } else if (name == "--db") {
      options.db = value();
      db_given = true;
    } else if (name == "--keep-days") {
      options.keep_days = number(name, value(), 1, 36500);
    } else if (name == "--grace") {
      // The upper bound is 365 days in seconds, 31536000. A given 0 is a value of its own, unlike
      // an absent option, which leaves the optional empty and so selects the share of the
      // interval.
      options.grace_seconds = number(name, value(), 0, 365LL * 86400);
    } else if (name == "--max-interval") {
      options.max_interval_minutes = number(name, value(), 1, 2147483647);
    } else if (name == "--max-sites") {
      options.max_sites = number(name, value(), 1, 100000000);
    } else if (name == "--new-sites-per-hour") {
      options.new_sites_per_hour = number(name, value(), 0, 100000000);
    } else if (name == "--trusted-proxy") {
      // Held in a variable because the error message needs the text again.
      std::string text = value();
      auto range = parse_cidr(text);
      if (!range) throw std::invalid_argument(name + ": expected an address or CIDR range, not \"" + text + "\"");
      options.trusted_proxies.push_back(*range);
    } else if (name == "--on-event") {
      // Kept as typed: neither a command nor, below, a webhook's URL is examined during parsing.
      options.on_event.push_back(value());
    } else if (name == "--webhook") {
      options.webhook.push_back(value());
    } else if (name == "--reports") {
      options.reports = endpoint(name, value());
    } else if (name == "--board") {
      options.board = endpoint(name, value());
    } else if (name == "--head-timeout") {
      options.head_timeout_seconds = number(name, value(), 1, 3600);
    } else if (name == "--report-threads") {
      options.report_threads = number(name, value(), 1, 64);
    } else if (name == "--sender-rate") {
      options.sender_rate = number(name, value(), 0, 1000000);
    } else if (name == "--web-config") {
      options.web_config = value();
    } else if (name == "--dns-config") {
      options.dns_config = value();
    } else if (name == "--check-dns-config") {
      options.check_dns_config = value();
    } else if (name == "--board-host") {
      std::string host = value();
      if (host.empty() || host.find_first_of(" /:[]@") != std::string::npos) {
        throw std::invalid_argument(name + ": expected a host name without port, not \"" + host + "\"");
      }
      options.board_hosts.push_back(host);
    } else if (name == "--role") {
      std::string text = value();
      auto role = ParseRole(text);
      if (!role) throw std::invalid_argument(name + ": expected read or admin, not \"" + text + "\"");
      // The token command is recognised only as the first argument, so it has been stored before
      // any valid --role is met. Whether its action is add is checked after the loop.
      if (!options.token) throw std::invalid_argument(name + ": only for \"token add\"");
      options.token->role = *role;
      role_given = true;
    } else if (name == "token" && i == 0) {
      // Subcommand words count only at position 0; elsewhere "token" and "forget" end as unknown
      // options. Each word used here moves i on, so the loop resumes with the options behind the
      // command.
      if (i + 1 >= args.size()) throw std::invalid_argument("token: expected add, list or remove");
      const std::string action = args[++i];
      TokenCommand command;
      if (action == "add" || action == "remove") {
        command.action = action == "add" ? TokenCommand::Action::kAdd : TokenCommand::Action::kRemove;
        // The length is tested first, which keeps args[i + 1] within the vector. A name may not
        // begin with "-", so "token add --db x" is reported as lacking its NAME instead of making
        // a token called "--db".
        if (i + 1 >= args.size() || args[i + 1].starts_with("-")) {
          throw std::invalid_argument("token " + action + ": the NAME is missing");
        }
        command.name = args[++i];
      } else if (action != "list") {
        throw std::invalid_argument("token: expected add, list or remove, not \"" + action + "\"");
      }
      // The role is still the default, read, at this point; a later --role writes into this stored
      // copy.
      options.token = command;
    } else if (name == "forget" && i == 0) {
      if (i + 1 >= args.size()) throw std::invalid_argument("forget: the SITE_KEY is missing");
      options.forget = args[++i];
    } else {
      // Quotes the argument whole, with any "=value" that was cut from name.
      throw std::invalid_argument("unknown option \"" + args[i] + "\" (see --help)");
    }
  }
  // forget and token change the database, so the default path is not accepted silently for them;
  // any explicit --db is enough, even one equal to the default.
  if (options.forget && !db_given) {
    throw std::invalid_argument("forget: --db PATH is required, so the right board is changed");
  }
  if (options.token && !db_given) {
    throw std::invalid_argument("token: --db PATH is required, so the right board is changed");
  }
  // At most one of forget and token can be set, since both need position 0, so the message can
  // name the one that was used.
  if (options.check_dns_config && (options.forget || options.token)) {
    throw std::invalid_argument("--check-dns-config: a command of its own, not with \"" +
                                std::string(options.forget ? "forget" : "token") + "\"");
  }
  // role_given implies that options.token is set, which makes the dereference valid. "token list
  // --role read --db x" passes the loop and is refused here, though read is also the default.
  if (role_given && options.token->action != TokenCommand::Action::kAdd) {
    throw std::invalid_argument("--role: only for \"token add\"");
  }
  return options;
}

// The events and the hook variables, from the one catalogue that the command hook, the man
// page and the README are held to.
static std::string EventsText() {
  // Begins with a newline because it is appended directly to the fixed text, which already ends
  // its last line.
  std::string text = "\nEvents (each one runs every --on-event command and goes to every --webhook):\n";
  for (const EventEntry& entry : EventCatalogue()) {
    std::string line = "  " + std::string(EventName(entry.kind));
    // resize pads with spaces to column 28, where the descriptions start, but it also cuts a
    // longer line. With the two leading spaces, a name of up to 25 characters keeps at least one
    // space before its description.
    line.resize(28, ' ');
    text += line + std::string(entry.what) + "\n" + std::string(28, ' ');
    // The separator goes before every variable but the first, so the line ends without a trailing
    // space.
    for (std::size_t i = 0; i < entry.variables.size(); ++i) {
      if (i != 0) text += ' ';
      text += entry.variables[i];
    }
    text += "\n";
  }
  text += "\nVariables of a hook command (every event has the first three):\n";
  for (const VariableEntry& variable : VariableCatalogue()) {
    // Uses the same 28 columns as the events, so both lists line up.
    std::string line = "  " + std::string(variable.name);
    line.resize(28, ' ');
    text += line + std::string(variable.what) + "\n";
  }
  return text;
}

// The options' defaults are written out by hand in this text, so a default changed in Options must
// be changed here too; only the events and variables follow their catalogue. The text is a raw
// string: line breaks and quotes stand as they print, and a closing parenthesis directly followed
// by a double quote would end it early.
std::string usage_text() {
  return std::string(R"(Usage: venkoip-board [OPTION]...
       venkoip-board forget SITE_KEY --db PATH
       venkoip-board token add NAME [--role read|admin] --db PATH
       venkoip-board token list --db PATH
       venkoip-board token remove NAME --db PATH
       venkoip-board --check-dns-config FILE [--db PATH]

Receives the VenkoIP service's reports (GET /ip/auto.php?siteID=...&interval=...), stores
them, and knows which sites are up, late or down. Each site announces its own interval.

  --reports ADDRESS:PORT    where reports are received (default 0.0.0.0:80); GET /healthz
                            there answers 200 "ok" while the board can commit to its
                            store and 503 while it cannot (for a load balancer's health
                            check; never counted, never limited by --sender-rate)
  --board ADDRESS:PORT      where the page, /api/sites, /api/sites/<site_key> and
                            /metrics are served (default 127.0.0.1:8080); an address
                            other than loopback needs --web-config with TLS
  --web-config FILE         TLS and users for the board listener, in the Prometheus
                            ecosystem's web configuration format (tls_server_config:
                            cert_file, key_file; basic_auth_users: NAME: BCRYPT_HASH);
                            with it every request needs a user's password (HTTP Basic)
                            or a token (Authorization: Bearer TOKEN)
  --board-host NAME         a Host name the board listener answers, beside localhost and
                            addresses (repeatable); any other is refused with 421
  --dns-config FILE         publish each site's address in DNS: RFC 2136 updates signed
                            with TSIG to the zone's primary, as the YAML file says
                            (server, zone, key_file, ttl, txt, when_down, batch); a site
                            is <identifier in lower case>.<zone>, when the identifier is
                            a host name label
  --check-dns-config FILE   read that file and its key, look the server up, print what
                            would be published for the first sites of --db, and exit
                            (0 when the file is good); sends nothing
  --db PATH|URI             the SQLite database file (default board.sqlite), or a
                            PostgreSQL database that several boards may share, as a
                            libpq connection URI (postgresql://USER@HOST/DB?...; several
                            hosts with target_session_attrs=read-write)
  --keep-days DAYS          days the report log is kept; sites are kept for ever
                            (default 30)
  --grace SECONDS           time after the expected report before a site is late
                            (default 10% of its interval, at least 60)
  --max-interval MINUTES    longest interval a site is judged by; a site announcing a
                            longer one is judged at this one (default 10080, a week)
  --max-sites N             most sites held; a report for a new site beyond it gets 429
                            (default 100000)
  --new-sites-per-hour N    most new sites one address (an IPv6 /64; its /56 4 times as
                            many, its /48 16 times) may create per hour; beyond it 429
                            (default 100)
  --trusted-proxy CIDR      believe these addresses (repeatable; none by default) when
                            they name the sender: in X-Forwarded-For, or in a PROXY
                            protocol header (version 1 or 2) that begins the connection;
                            a PROXY header from any other address is refused (403)
  --on-event COMMAND        run COMMAND for each event (below): the event as first
                            argument and the site key as second (empty for an event of
                            no site), details in the variables below; never through a
                            shell (repeatable)
  --webhook URL             POST each event as JSON to URL, with retries (repeatable)
  --head-timeout SECONDS    a report's request head must arrive within this, and an idle
                            connection ends after it (default 10)
  --report-threads N        threads receiving reports (default 2)
  --sender-rate N           most reports per second from one address (for IPv6, one /64;
                            its /56 may send 4 times and its /48 16 times as many), with
                            a burst of 10 seconds' worth; beyond it 429; 0 for no limit
                            (default 100)
  --help                    print this and exit
  --version                 print the version and exit

forget SITE_KEY --db PATH   remove a retired site (its reports, addresses and events) from
                            the database; refused while a board runs on it.
token add NAME [--role read|admin] --db PATH
                            make an API token for scripts and print it, once: only its
                            SHA-256 is stored. read (the default) sees the page, the API
                            and the metrics; admin may also act.
token list --db PATH        the tokens' names, roles and creation times
token remove NAME --db PATH remove a token
                            The token commands are refused while a board runs on the
                            database (stop it, change the tokens, start it again); while
                            it runs, an admin lists the tokens at /api/tokens.
)") + EventsText();
}

}  // namespace venkoip::board
