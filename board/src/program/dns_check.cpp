#include "program/dns_check.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "dns/dns_setup.h"
#include "dns/records.h"
#include "dns/site_label.h"
#include "store/open_store.h"
#include "view/text.h"

namespace venkoip::board {

namespace {

// The order in which sites claim a name: the earliest first report, then the smallest
// identifier (the publisher's own rule).
bool ClaimsFirst(const Site& a, const Site& b) {
  return std::tie(a.first_seen, a.id) < std::tie(b.first_seen, b.id);
}

std::string ServerText(const DnsSetup& setup) {
  const std::string& address = setup.target.address;
  std::string text = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  text += " port " + std::to_string(setup.target.port);
  std::string name = setup.config.server;  // a name ends in '.' there
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (name != address) text += " (" + name + ")";
  return text;
}

std::string SetupText(const std::string& path, const DnsSetup& setup) {
  const DnsConfig& config = setup.config;
  std::string text = path + ": good; nothing is sent by this check\n";
  text += "  server     " + ServerText(setup) + "\n";
  text += "  zone       " + config.zone + "\n";
  text += "  key        " + setup.key.name + " " + setup.key.algorithm + ", from " +
          config.key_file + "\n";
  text += "  ttl        " + std::to_string(config.ttl) + "\n";
  text += "  txt        " + std::string(config.txt ? "true" : "false") + "\n";
  text += "  when_down  " + std::string(config.remove_when_down ? "remove" : "keep") + "\n";
  text += "  batch      " + std::to_string(config.batch) + " names per update\n";
  return text;
}

// One site's lines: "<key>: <name> ttl N" and its records below, or "<key>: not published:
// <why>". `holders` gives each label the site that holds it.
std::string SiteText(const Site& site, const DnsConfig& config,
                     const std::map<std::string, const Site*>& holders) {
  std::string text = "  " + SiteKey(site.id) + ": ";
  std::string why;
  const std::optional<std::string> label = SiteLabel(site.id, &why);
  if (!label) return text + "not published: " + why + "\n";
  const std::string name = *label + "." + config.zone;
  const Site* holder = holders.at(*label);
  if (holder != &site) {
    return text + "not published: the name " + name + " belongs to " + SiteKey(holder->id) +
           ", which reported first\n";
  }
  if (site.conflict_since != 0) {
    return text + name + " keeps the records it had before its conflict began\n";
  }
  const std::string records = RecordsText(DesiredRecords(site, *label, config), config.ttl);
  // "ttl N" first, then one record a line.
  const std::size_t end = records.find('\n');
  text += name + " " + records.substr(0, end);
  if (end == std::string::npos) {
    text += "; no records while the site is down (when_down: remove)";
  }
  text += "\n";
  for (std::size_t at = end; at != std::string::npos;) {
    const std::size_t next = records.find('\n', at + 1);
    text += "      " + records.substr(at + 1, next == std::string::npos ? next : next - at - 1) +
            "\n";
    at = next;
  }
  return text;
}

std::string SitesText(const std::string& db, const DnsConfig& config, std::vector<Site> sites) {
  if (sites.empty()) return "no sites in " + db + " yet\n";
  std::sort(sites.begin(), sites.end(), ClaimsFirst);
  // Every site's claim counts, not only the ones shown: sorted, the first of a label holds it.
  std::map<std::string, const Site*> holders;
  for (const Site& site : sites) {
    if (std::optional<std::string> label = SiteLabel(site.id)) holders.emplace(*label, &site);
  }
  const std::size_t shown = std::min(sites.size(), kCheckedSites);
  std::string text = shown == sites.size()
                         ? "the " + std::to_string(sites.size()) + " sites of " + db
                         : "the first " + std::to_string(shown) + " of the " +
                               std::to_string(sites.size()) + " sites of " + db;
  text += ", by first report:\n";
  for (std::size_t i = 0; i < shown; ++i) text += SiteText(sites[i], config, holders);
  return text;
}

}  // namespace

int CheckDnsConfig(const Options& options) {
  const std::string& path = *options.check_dns_config;
  const DnsSetup setup = LoadDnsSetup(path);
  std::string text = SetupText(path, setup);

  // The sites, as far as they can be read now: the configuration is good either way.
  const std::string db = StoreDisplayText(options.db);
  std::error_code error;
  if (!IsPostgresText(options.db) && !std::filesystem::exists(options.db, error)) {
    // Opening would make an empty database where the operator meant another one.
    text += "the sites could not be read: " + db + " does not exist (give the board's --db)\n";
  } else {
    try {
      std::unique_ptr<Store> store = OpenStore(options.db);
      text += SitesText(db, setup.config, store->LoadSites());
    } catch (const std::exception& failure) {
      text += "the sites could not be read: " + std::string(failure.what()) + "\n";
    }
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace venkoip::board
