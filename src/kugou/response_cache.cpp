/*
 * Keeps replies in a list ordered by last use, with a map from key to list node and a byte total
 * that change together.
 */
#include "kugou/response_cache.h"

namespace melvo::kugou {

std::optional<nlohmann::json> ResponseCache::get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node in place, so the iterator held by the index stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->value;
}

void ResponseCache::erase(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  // The key lives in the node, so the index entry must go first.
  index_.erase(it->key);
  entries_.erase(it);
}

void ResponseCache::put(const std::string& key, nlohmann::json value, std::size_t bytes) {
  // The old reply goes even when the new one is then refused as too heavy.
  if (auto it = index_.find(key); it != index_.end()) erase(it->second);
  if (capacity_ == 0 || bytes > max_bytes_) return;
  while (!entries_.empty() && (index_.size() >= capacity_ || bytes_ + bytes > max_bytes_))
    erase(std::prev(entries_.end()));
  entries_.push_front(Entry{key, std::move(value), bytes});
  index_[key] = entries_.begin();
  bytes_ += bytes;
}

void ResponseCache::clear() {
  entries_.clear();
  index_.clear();
  bytes_ = 0;
}

}  // namespace melvo::kugou
