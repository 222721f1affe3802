#pragma once
// ResponseCache: at most `capacity` replies and `max_bytes` of reply text by cache key, least
// recently used evicted first. No time limit. Not locked: its owner (KugouClient) guards it.
//
// A reply's weight is the length of the body it was parsed from, a fair stand-in for what the
// parsed value holds; a reply heavier than the whole budget is not kept at all.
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
  static constexpr std::size_t kDefaultMaxBytes = 8u * 1024 * 1024;
  explicit ResponseCache(std::size_t capacity = kDefaultCapacity,
                         std::size_t max_bytes = kDefaultMaxBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  // A hit becomes the most recently used entry; the copy is the caller's.
  std::optional<nlohmann::json> get(const std::string& key);
  // Replaces a present key; beyond either bound the least recently used entries go.
  void put(const std::string& key, nlohmann::json value, std::size_t bytes);
  void clear();
  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }
  bool contains(const std::string& key) const { return index_.contains(key); }

 private:
  struct Entry {
    std::string key;
    nlohmann::json value;
    std::size_t bytes;
  };
  void erase(std::list<Entry>::iterator it);

  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace melvo::kugou
