/*
 * Turns a track into JSON text and back, and compares song hashes. Reading accepts an object or an
 * array, and both forms pass each value through one switch on a field number from 1 to 8. That
 * number is the field's place in a shared name table plus one, so table, switch and required-field
 * list must change together. Writing spells out its keys separately and has to follow the same
 * order.
 */
#include "player/track.h"

#include <array>

#include "util/json_args.h"

namespace melvo::player {

using json = nlohmann::json;

namespace {

// Moving an entry renumbers the fields: album_id, at index 3, is field 4.
constexpr std::array<std::string_view, 8> kFields = {
    "hash", "name", "singer", "album_id", "album_audio_id", "duration", "cover_url", "fileid"};

void append_text(std::string& out, const std::string& text) {
  out += util::dump_json(json(text));
}

template <class T>
void append_optional(std::string& out, const std::optional<T>& v) {
  // Only an absent value becomes null. An empty text is written as "", so the two stay distinct
  // when read back.
  if (!v) {
    out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_text(out, *v);
  } else {
    out += std::to_string(*v);
  }
}

// Null is a success holding an empty optional, while a wrong type is an error; the nested result
// keeps the two apart.
std::expected<std::optional<std::string>, std::string> read_optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = util::read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

std::expected<std::optional<std::int64_t>, std::string> read_optional_i64(const json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  auto i = util::read_i64(v);
  if (!i) return std::unexpected(i.error());
  return std::optional<std::int64_t>{*i};
}

// Stores the value of field `field` (1-8) into `track`.
std::expected<void, std::string> read_field(Track& track, int field, const json& v) {
  // Serves every field type: an error is passed on and leaves the slot as it was, otherwise the
  // value moves in.
  auto assign = [](auto& slot, auto value) -> std::expected<void, std::string> {
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
  };
  switch (field) {
    case 1:
      return assign(track.hash, util::read_string(v));
    case 2:
      return assign(track.name, util::read_string(v));
    case 3:
      return assign(track.singer, util::read_string(v));
    case 4:
      return assign(track.album_id, read_optional_string(v));
    case 5:
      return assign(track.album_audio_id, read_optional_i64(v));
    case 6:
      return assign(track.duration, util::read_u32(v));
    case 7:
      return assign(track.cover_url, read_optional_string(v));
    case 8:
      return assign(track.fileid, read_optional_i64(v));
    default:
      return {};
  }
}

std::expected<Track, std::string> read_track_object(const json& value) {
  Track track;
  // Indexed by field number, so slot 0 stays unused.
  bool seen[9] = {};
  for (const auto& [key, v] : value.items()) {
    auto field = visit_track_field(key);
    if (!field) continue;
    if (auto ok = read_field(track, *field, v); !ok) return std::unexpected(ok.error());
    seen[*field] = true;
  }
  // Hash, name, singer and duration must be present; the others may be missing. Values are read
  // first, so a wrong type is reported ahead of a missing field, and of several missing ones the
  // first in this list is named.
  for (int required : {1, 2, 3, 6}) {
    if (!seen[required])
      return std::unexpected("missing field `" + std::string(kFields[required - 1]) + "`");
  }
  return track;
}

std::expected<Track, std::string> read_track_array(const json& value) {
  Track track;
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // The first absent place gives the reported length: three elements fail at i = 3 with "invalid
    // length 3". Nullable fields before `fileid` still need an explicit null here.
    if (i >= n) {
      if (i == 7) break;  // `fileid` is the one field with a default in this form
      return std::unexpected("invalid length " + std::to_string(i) +
                             ", expected struct Track with 8 elements");
    }
    if (auto ok = read_field(track, static_cast<int>(i) + 1, value[i]); !ok)
      return std::unexpected(ok.error());
  }
  // Checked after the fields are read, so a bad value among the first eight is reported before the
  // excess length.
  if (n > kFields.size())
    return std::unexpected("invalid length " + std::to_string(n) +
                           ", expected fewer elements in array");
  return track;
}

}  // namespace

// Built by hand because a default nlohmann object would sort its keys; only the texts go through
// the library, for quoting and escaping.
void write_track_json(const Track& track, std::string& out) {
  out += "{\"hash\":";
  append_text(out, track.hash);
  out += ",\"name\":";
  append_text(out, track.name);
  out += ",\"singer\":";
  append_text(out, track.singer);
  out += ",\"album_id\":";
  append_optional(out, track.album_id);
  out += ",\"album_audio_id\":";
  append_optional(out, track.album_audio_id);
  out += ",\"duration\":";
  out += std::to_string(track.duration);
  out += ",\"cover_url\":";
  append_optional(out, track.cover_url);
  out += ",\"fileid\":";
  append_optional(out, track.fileid);
  out += '}';
}

std::string track_json(const Track& track) {
  std::string out;
  write_track_json(track, out);
  return out;
}

std::optional<int> visit_track_field(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == key) return static_cast<int>(i) + 1;
  return std::nullopt;
}

std::expected<Track, std::string> read_track(const json& value) {
  if (value.is_object()) return read_track_object(value);
  if (value.is_array()) return read_track_array(value);
  return std::unexpected(util::invalid_type(value, "struct Track"));
}

// Does not trim, and two empty hashes match.
bool same_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Shifts only A to Z by 32, as from 65 to 97, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace melvo::player
