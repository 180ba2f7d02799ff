// The site's DNS label, from any identifier's bytes. Whatever the bytes:
// - a label is given exactly when the identifier is a host name label as it stands (1 to 63
//   letters, digits and '-', neither first nor last a '-'), and a refusal always says why;
// - the label is the identifier in lower case, byte for byte: nothing is dropped, added or
//   translated, so no identifier can name a '.', an escape or anything outside the zone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/site_label.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace venkoip::board;
  const venkoip::fuzz::ExactCopy id(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view bytes = id.view();
  bool label_bytes = !bytes.empty() && bytes.size() <= 63 && bytes.front() != '-' &&
                     bytes.back() != '-';
  std::string lower;
  for (const char c : bytes) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    label_bytes = label_bytes && (letter || (c >= '0' && c <= '9') || c == '-');
    lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string why;
  const std::optional<std::string> label = SiteLabel(bytes, &why);
  FUZZ_CHECK(label.has_value() == label_bytes);
  if (label) {
    FUZZ_CHECK(*label == lower);
  } else {
    FUZZ_CHECK(!why.empty());
  }
  return 0;
}
