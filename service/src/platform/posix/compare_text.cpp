/*
 * Texts match when their sizes are equal and each pair of bytes agrees after a-z is folded to A-Z;
 * other bytes compare exactly.
 */
#include "platform/compare_text.h"

namespace venkoip {
namespace {

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace venkoip
