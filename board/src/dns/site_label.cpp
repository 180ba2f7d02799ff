/*
 * Folds ASCII capitals to lower case and refuses whatever else is not a label, so two identifiers
 * that differ only in case get the same label.
 */
#include "dns/site_label.h"

namespace venkoip::board {

std::optional<std::string> SiteLabel(std::string_view id, std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<std::string> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (id.empty()) return refuse("the identifier is empty");
  if (id.size() > 63) return refuse("the identifier is longer than 63 bytes");
  if (id.front() == '-' || id.back() == '-') return refuse("the identifier begins or ends with '-'");
  std::string label;
  label.reserve(id.size());
  for (const char c : id) {
    // Spelled out as ranges so that no locale has a say: 'B' - 'A' + 'a' is 'b', and a byte above
    // 0x7F is refused.
    if (c >= 'A' && c <= 'Z') {
      label += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      label += c;
    } else {
      return refuse("the identifier holds a byte other than letters, digits and '-'");
    }
  }
  return label;
}

}  // namespace venkoip::board
