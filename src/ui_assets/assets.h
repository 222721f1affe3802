#pragma once
// The page's files, compiled into the program. Served only from this table: no file-system lookup.
#include <span>
#include <string_view>
#include <vector>

namespace melvo::ui_assets {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index.js", ...
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

const std::vector<Asset>& assets();
const Asset* find_asset(std::string_view path);

}  // namespace melvo::ui_assets
