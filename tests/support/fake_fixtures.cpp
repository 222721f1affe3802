/*
 * Reads JSON replies from the fixture directory, keeps each parsed file for the whole process and
 * cuts replies into the slices and pages that routes answer with. Callers get a const reference
 * into the shared map, so slicing copies a reply before it changes the array. Paging only turns a
 * page number into a first index and leaves the cutting to slicing. The small readers turn request
 * text and bodies into values, with a zero or an empty object where the input does not fit.
 */
#include "support/fake_fixtures.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace melvo::test {

// The lock is held through reading and parsing, so a second thread asking for the same name waits
// and then finds it loaded. A load that throws stores nothing, and the next call tries again.
const nlohmann::json& fixture(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, nlohmann::json, std::less<>> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  const std::string path = std::string(MELVO_FIXTURE_DIR) + "/" + std::string(name) + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake service fixture: cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) throw std::runtime_error("fake service fixture: not JSON: " + path);
  // Entries of a std::map never move, so the reference stays good for the life of the process.
  return loaded.emplace(std::string(name), std::move(value)).first->second;
}

nlohmann::json fixture_slice(const nlohmann::json& reply, const nlohmann::json::json_pointer& at,
                             std::uint64_t first, std::uint64_t count) {
  nlohmann::json out = reply;
  if (!out.contains(at) || !out[at].is_array()) return out;
  const nlohmann::json& all = reply[at];
  nlohmann::json kept = nlohmann::json::array();
  // Comparing `i - first` with `count` avoids computing `first + count`, which could wrap for a
  // huge count. With first 20 and count 10 it keeps items 20 to 29.
  for (std::uint64_t i = first; i < all.size() && i - first < count; ++i) kept.push_back(all[i]);
  out[at] = std::move(kept);
  return out;
}

nlohmann::json fixture_page(const nlohmann::json& reply, const nlohmann::json::json_pointer& at,
                            std::uint64_t page, std::uint64_t pagesize) {
  if (page == 0) page = 1;
  // The division below also needs a size that is not zero.
  if (pagesize == 0) pagesize = 1;
  // A page far past the end is an empty page, not an overflow.
  if (page - 1 > UINT64_MAX / pagesize) return fixture_slice(reply, at, UINT64_MAX, 0);
  // Page 3 at 30 a page starts at index 60.
  return fixture_slice(reply, at, (page - 1) * pagesize, pagesize);
}

std::vector<std::string> fixture_song_hashes() {
  using nlohmann::json;
  // The pointers lead into the kept fixtures and stay valid while more files load. operator[] on
  // const json does not check for a missing key, so these members must exist in the files.
  std::vector<const json*> lists = {
      &fixture("artist_songs")["data"],
      &fixture("album_songs")["data"]["songs"],
      &fixture("daily")["data"]["song_list"],
      &fixture("daily_fallback")["data"]["song_list"],
      &fixture("playlist_detail")["songs"]["data"]["info"],
  };
  for (const auto& [id, reply] : fixture("ranking_songs").items())
    lists.push_back(&reply["data"]["songlist"]);
  for (const auto& batch : fixture("radio")) lists.push_back(&batch["data"]["song_list"]);
  for (const auto& [id, reply] : fixture("cloud_lists")["tracks"].items())
    lists.push_back(&reply["data"]["info"]);

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const json* songs : lists) {
    for (const auto& song : *songs) {
      const json* hash = song.contains("hash")         ? &song["hash"]
                         : song.contains("FileHash")   ? &song["FileHash"]
                         : song.contains("audio_info") ? &song["audio_info"]["hash"]
                                                       : nullptr;
      if (hash && hash->is_string() && seen.insert(hash->get<std::string>()).second)
        out.push_back(hash->get<std::string>());
    }
  }
  return out;
}

std::uint64_t fixture_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12a" stops short of the end and gives 0, as do a sign, an empty text and a number too big for
  // 64 bits.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

nlohmann::json body_object(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

std::uint64_t member_u64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // The parser stores whole numbers without a minus sign as unsigned; a json built in code from a
  // plain int is signed and gives 0 here.
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::int64_t member_i64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace melvo::test
