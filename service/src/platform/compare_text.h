#pragma once
// Comparing texts as the user would: without regard to case, by the rules of the user's
// default locale.

#include <string>

namespace venkoip {

// Whether a and b are equal without regard to case. On Windows this is CompareStringA with
// the user's default locale and NORM_IGNORECASE; elsewhere the letters A-Z and a-z are folded,
// which is what the Windows locales agree on for the texts this system compares.
bool SameTextIgnoringCase(const std::string& a, const std::string& b);

}  // namespace venkoip
