// The DNS name a site is published under: <label>.<zone>, the label being the site's
// identifier in lower case. Only an identifier that is a host name label as it stands is
// published (letters, digits and '-', 1 to 63 bytes, neither first nor last a '-'): no
// identifier a reporting machine sends can name anything outside the zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace venkoip::board {

// The site's label, or nothing with the reason in `why` ("holds '.'", ...).
std::optional<std::string> SiteLabel(std::string_view id, std::string* why = nullptr);

}  // namespace venkoip::board
