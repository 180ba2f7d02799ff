#include "dns/dns_setup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace venkoip::board {

namespace {

std::string ReadText(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) throw std::runtime_error(path + ": the " + what + " cannot be read");
  return text.str();
}

// The primary's numeric address: the configured one, or the first the name resolves to.
// The name is looked up without the root's '.' that the configuration gives it: the hosts
// file's names have none, and "ns1.example.net." would never match its line there.
std::string ResolveServer(std::string server) {
  if (server.size() > 1 && server.back() == '.') server.pop_back();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(server.c_str(), nullptr, &hints, &found); error != 0) {
    throw std::runtime_error("the DNS server \"" + server + "\" cannot be found: " +
                             ::gai_strerror(error));
  }
  char text[NI_MAXHOST];
  const int error = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                                  NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (error != 0) throw std::runtime_error("the DNS server \"" + server + "\" has no address");
  return text;
}

}  // namespace

DnsSetup LoadDnsSetup(const std::string& path) {
  DnsSetup setup;
  try {
    setup.config = ParseDnsConfig(ReadText(path, "DNS configuration"),
                                  std::filesystem::path(path).parent_path().string());
  } catch (const DnsConfigError& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
  try {
    setup.key = ParseTsigKey(ReadText(setup.config.key_file, "key file"));
  } catch (const TsigKeyError& error) {
    throw std::runtime_error(setup.config.key_file + ": " + error.what());
  }
  setup.target.address = ResolveServer(setup.config.server);
  setup.target.port = setup.config.port;
  setup.target.zone = setup.config.zone;
  setup.target.ttl = setup.config.ttl;
  return setup;
}

}  // namespace venkoip::board
