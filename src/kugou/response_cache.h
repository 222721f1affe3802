#pragma once
// ResponseCache: at most `capacity` replies by cache key, least recently used evicted first. No
// time limit. Not locked: its owner (KugouClient) guards it.
#include <cstddef>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace melvo::kugou {

class ResponseCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 50;
  explicit ResponseCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A hit becomes the most recently used entry; the copy is the caller's.
  std::optional<nlohmann::json> get(const std::string& key);
  // Replaces a present key; a new key beyond capacity evicts the least recently used one.
  void put(const std::string& key, nlohmann::json value);
  void clear();
  std::size_t size() const { return index_.size(); }
  bool contains(const std::string& key) const { return index_.contains(key); }

 private:
  using Entry = std::pair<std::string, nlohmann::json>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace melvo::kugou
