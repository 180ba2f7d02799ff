// Who may do what on the board listener: `read` sees the page, the API and the metrics;
// `admin` may also act on the board.
#pragma once

#include <optional>
#include <string_view>

namespace venkoip::board {

enum class Role { kRead, kAdmin };

inline std::string_view RoleName(Role role) { return role == Role::kAdmin ? "admin" : "read"; }

inline std::optional<Role> ParseRole(std::string_view text) {
  if (text == "read") return Role::kRead;
  if (text == "admin") return Role::kAdmin;
  return std::nullopt;
}

// Whether a caller of `held` may do what needs `needed`.
inline bool Permits(Role held, Role needed) { return held == Role::kAdmin || needed == Role::kRead; }

}  // namespace venkoip::board
