#include "dns/records.h"

#include <arpa/inet.h>

#include "view/text.h"

namespace venkoip::board {

DnsName DesiredRecords(const Site& site, const std::string& label, const DnsConfig& config) {
  DnsName name;
  name.label = label;
  const bool published = !(site.state == State::kDown && config.remove_when_down);
  // The board's own text of the peer's address: an IPv4-mapped IPv6 peer is already given as
  // its IPv4 text by the reception, so the family is the text's.
  in_addr v4{};
  in6_addr v6{};
  if (published && ::inet_pton(AF_INET, site.address.c_str(), &v4) == 1) {
    name.a.push_back(site.address);
  } else if (published && ::inet_pton(AF_INET6, site.address.c_str(), &v6) == 1) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    name.aaaa.emplace_back(text);
  }
  if (config.txt) {
    name.txt = "state=" + std::string(StateName(site.state)) + " last=" + Rfc3339(site.last_report);
  }
  return name;
}

std::string RecordsText(const DnsName& name, std::uint32_t ttl) {
  std::string text = "ttl " + std::to_string(ttl);
  for (const std::string& a : name.a) text += "\nA " + a;
  for (const std::string& aaaa : name.aaaa) text += "\nAAAA " + aaaa;
  if (name.txt) text += "\nTXT " + *name.txt;
  return text;
}

}  // namespace venkoip::board
