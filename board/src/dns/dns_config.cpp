/*
 * Turns the text of the DNS settings into a DnsConfig, or throws at the first thing wrong.
 * ParseDnsConfig walks the top-level mapping and hands values to small converters that check shape
 * and range and put the setting's name in their messages. Three flags record which required keys
 * were seen, so a missing one is reported only after the walk; the other settings keep the
 * defaults of DnsConfig.
 */
#include "dns/dns_config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <limits>
#include <optional>

namespace venkoip::board {

namespace {

constexpr std::size_t kMaxBatch = 1000;

// A null, a list, a mapping or an empty string is refused, so callers may take front() of the
// result.
std::string Scalar(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar() || node.Scalar().empty()) throw DnsConfigError(key + ": expected a value");
  return node.Scalar();
}

// Digits only, so signs, spaces and hex are refused. Comparing value with high before each further
// digit stops a long string from overflowing: with high 65535, 655360 reaches 65536 after five
// digits and is refused at the sixth. A value that passes high on its last digit, such as 65536,
// is caught after the loop.
std::uint64_t Number(const YAML::Node& node, const std::string& key, std::uint64_t low,
                     std::uint64_t high) {
  const std::string text = Scalar(node, key);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > high) {
      throw DnsConfigError(key + ": expected a whole number from " + std::to_string(low) +
                           " to " + std::to_string(high));
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < low || value > high) {
    throw DnsConfigError(key + ": expected a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
  }
  return value;
}

bool Flag(const YAML::Node& node, const std::string& key) {
  const std::string text = Scalar(node, key);
  if (text == "true") return true;
  if (text == "false") return false;
  throw DnsConfigError(key + ": expected true or false");
}

// A DNS name of letters, digits, '-' and '_' (lower case, ending in '.'); nothing if not.
std::optional<std::string> DomainName(std::string text) {
  // The final dot is dropped first, so the 253 limit and the label checks see the bare name. label
  // counts the current label's characters, so a..b and a leading dot fail at zero.
  // Sites.Example.net comes out as sites.example.net with a dot added.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::size_t label = 0;
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (label == 0) return std::nullopt;
  return text + ".";
}

void ParseServer(const std::string& text, DnsConfig& config) {
  const std::string what = "server: expected an IPv4 address, an [IPv6] address or a name, "
                           "with :PORT if not 53";
  std::string host = text;
  std::optional<std::string> port;
  in6_addr v6{};
  // The whole text is tried as IPv6 first, as 2001:db8::1 would otherwise lose its last group to
  // the port split below.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    host = text;  // an IPv6 address without brackets and without a port
  } else if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) throw DnsConfigError(what);
    host = text.substr(1, close - 1);
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) throw DnsConfigError(what);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw DnsConfigError(what);
      port = text.substr(close + 2);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Wrapped in a node to reuse Number(); a bare trailing colon gives an empty port, which Scalar()
  // refuses.
  if (port) {
    YAML::Node node(*port);
    config.port = static_cast<std::uint16_t>(Number(node, "server's port", 1, 65535));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    config.server = host;
    return;
  }
  // An address was stored as written, without brackets; anything else must be a DNS name and is
  // stored in lower case with a final dot.
  std::optional<std::string> name = DomainName(host);
  if (!name) throw DnsConfigError(what);
  config.server = *name;
}

}  // namespace

DnsConfig ParseDnsConfig(const std::string& text, const std::string& folder) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    throw DnsConfigError("not YAML: " + error.msg);
  }
  // An empty document is null, not a mapping, so it is refused here.
  if (!root.IsMap()) throw DnsConfigError("expected a mapping of settings (server, zone, key_file, ...)");
  DnsConfig config;
  bool server = false, zone = false, key = false;
  for (const auto& entry : root) {
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "";
    const YAML::Node& value = entry.second;
    if (name == "server") {
      ParseServer(Scalar(value, name), config);
      server = true;
    } else if (name == "zone") {
      std::optional<std::string> domain = DomainName(Scalar(value, name));
      if (!domain) throw DnsConfigError("zone: expected a DNS name such as sites.example.net.");
      config.zone = *domain;
      zone = true;
    } else if (name == "key_file") {
      const std::string path = Scalar(value, name);
      // The condition covers both tests: an absolute path, or any path when folder is empty, is
      // kept as it is; dns.key with folder /etc/board gives /etc/board/dns.key.
      config.key_file = path.front() == '/' || folder.empty() ? path : folder + "/" + path;
      key = true;
    } else if (name == "ttl") {
      config.ttl = static_cast<std::uint32_t>(Number(value, name, 0, 2147483647));
    } else if (name == "txt") {
      config.txt = Flag(value, name);
    } else if (name == "when_down") {
      const std::string when = Scalar(value, name);
      if (when != "keep" && when != "remove") throw DnsConfigError("when_down: expected keep or remove");
      config.remove_when_down = when == "remove";
    } else if (name == "batch") {
      config.batch = Number(value, name, 1, kMaxBatch);
    } else {
      throw DnsConfigError("\"" + name + "\": unknown key (the keys are server, zone, key_file, "
                           "ttl, txt, when_down and batch)");
    }
  }
  if (!server) throw DnsConfigError("server: missing");
  if (!zone) throw DnsConfigError("zone: missing");
  if (!key) throw DnsConfigError("key_file: missing");
  return config;
}

}  // namespace venkoip::board
