#pragma once
// The page's own script and stylesheet (board/web), embedded in the program at build time.

#include <span>
#include <string_view>

namespace venkoip::board {

struct WebAsset {
  std::string_view path;          // as served: "/static/board.js"
  std::string_view content_type;  // without parameters: the text is UTF-8
  std::string_view body;
};

std::span<const WebAsset> WebAssets();

}  // namespace venkoip::board
