/*
 * Scans the table for an exact path; null when none matches.
 */
#include "ui_assets/assets.h"

namespace melvo::ui_assets {

const Asset* find_asset(std::string_view path) {
  for (const auto& asset : assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

}  // namespace melvo::ui_assets
