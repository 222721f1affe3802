#pragma once
// Track: the one record that describes a song everywhere (page, queue, snapshot row, tray, media
// controls). It owns its texts; copies are deep. Reading follows the strict JSON reader's rules and
// its wording, so a bad `track` argument is told exactly what is wrong.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::player {

struct Track {
  std::string hash;
  std::string name;
  std::string singer;
  std::optional<std::string> album_id;
  std::optional<std::int64_t> album_audio_id;
  std::uint32_t duration = 0;            // whole seconds
  std::optional<std::string> cover_url;  // may hold "{size}"
  std::optional<std::int64_t> fileid;

  bool operator==(const Track&) const = default;
};

// Appends `track` as one compact JSON object, keys in field order, absent fields as null.
// Invalid UTF-8 in a text is replaced, never thrown on.
void write_track_json(const Track& track, std::string& out);
std::string track_json(const Track& track);

// Field number 1-8 of `key` (exact, case-sensitive); nothing for any other key.
std::optional<int> visit_track_field(std::string_view key);

// Reads a track from an object (any key order, foreign keys skipped) or from an array of the
// fields in order (seven elements leave `fileid` absent). The error is the reader's message.
std::expected<Track, std::string> read_track(const nlohmann::json& value);

// Two tracks are the same song when their hashes match ignoring ASCII letter case.
bool same_hash(std::string_view a, std::string_view b);

}  // namespace melvo::player
