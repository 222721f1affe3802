#include "kugou/response_cache.h"

namespace melvo::kugou {

std::optional<nlohmann::json> ResponseCache::get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void ResponseCache::put(const std::string& key, nlohmann::json value) {
  if (capacity_ == 0) return;
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(value);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, std::move(value));
  index_[key] = entries_.begin();
}

void ResponseCache::clear() {
  entries_.clear();
  index_.clear();
}

}  // namespace melvo::kugou
