#pragma once
// The paging rule the catalogue and playlist calls share: page and page size are unsigned 32-bit;
// 0 counts as 1 for both, and each call caps the page size at its own maximum.
#include <algorithm>
#include <cstdint>

namespace melvo::kugou {

inline std::uint32_t page_number(std::uint32_t page) {
  return std::max<std::uint32_t>(page, 1);
}

inline std::uint32_t page_size(std::uint32_t pagesize, std::uint32_t max) {
  return std::clamp<std::uint32_t>(pagesize, 1, max);
}

}  // namespace melvo::kugou
