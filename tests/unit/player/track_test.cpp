/*
 * Feeds JSON to the track and play mode readers and compares either the decoded value or the exact
 * error text, so a change of wording counts as a change of behaviour. Writer output is checked as
 * literal text and then passed back through the reader, which ties the two directions together.
 * Tables of cases hold the accept and reject rules, and smaller tests pin key lookup, hash
 * comparison and enum values.
 */
#include "player/track.h"

#include <gtest/gtest.h>

#include "player/play_mode.h"

namespace melvo::player {
namespace {

using json = nlohmann::json;

// Sets every optional field, so the round trip and shuffled key tests compare real values and not
// just absent ones. The id -9007199254740993 is -(2^53 + 1), which a double cannot hold: a path
// through floating point would return ...992 and fail the comparison. The cover address keeps its
// {size} placeholder unchanged.
Track full_track() {
  return Track{"ABC123", "歌名", "歌手", "77", -9007199254740993LL, 215, "http://img/{size}/c.jpg",
               42};
}

// Duration must fit an unsigned 32-bit integer: 4294967295 passes and 4294967296 fails. The
// number's JSON form counts too, so 1e2 is refused as floating point although it equals 100. When
// hash and duration are both missing, hash is the one reported. The array form takes seven or
// eight elements, since only the last may be left off; six or nine fail with different messages.
TEST(TrackReader, AcceptsAndRejectsLikeTheJsonReader) {
  const struct {
    const char* json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      // Object form: any key order, foreign and camelCase keys skipped.
      {R"({"duration":1,"singer":"s","extra":[1],"albumAudioId":"x","name":"n","hash":"h"})",
       nullptr},
      {R"({"hash":"h","name":"n","singer":"s"})", "missing field `duration`"},
      {R"({"name":"n","singer":"s"})", "missing field `hash`"},
      {R"({"hash":"h","name":"n","singer":"s","duration":0,"album_audio_id":"12"})",
       "invalid type: string \"12\", expected i64"},
      {R"({"hash":"h","name":"n","singer":"s","duration":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"hash":"h","name":"n","singer":"s","duration":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"hash":"h","name":"n","singer":"s","duration":4294967295})", nullptr},
      {R"({"hash":"h","name":"n","singer":"s","duration":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"hash":"h","name":"n","singer":"s","duration":1e2})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"hash":null,"name":"n","singer":"s","duration":1})",
       "invalid type: null, expected a string"},
      {R"({"hash":"h","name":"n","singer":"s","duration":1,"fileid":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"hash":"h","name":"n","singer":"s","duration":1,"cover_url":5})",
       "invalid type: integer `5`, expected a string"},
      // Array form.
      {R"(["h","n","s",null,null,1,null,null])", nullptr},
      {R"(["h","n","s",null,null,1,null])", nullptr},
      {R"(["h","n","s",null,null,1])", "invalid length 6, expected struct Track with 8 elements"},
      {R"([])", "invalid length 0, expected struct Track with 8 elements"},
      {R"(["h","n","s",null,null,1,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {R"(["h","n","s",null,"5",1,null])", "invalid type: string \"5\", expected i64"},
      // Anything else.
      {R"("h")", "invalid type: string \"h\", expected struct Track"},
      {R"(7)", "invalid type: integer `7`, expected struct Track"},
      {R"(null)", "invalid type: null, expected struct Track"},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so every row has to be valid JSON; the errors compared
    // below come from read_track alone.
    auto track = read_track(json::parse(c.json));
    if (c.error) {
      // Must be fatal, because the next line reads error(), which is only meaningful when no value
      // is held.
      ASSERT_FALSE(track.has_value()) << c.json;
      EXPECT_EQ(track.error(), c.error) << c.json;
    } else {
      // The streamed message is evaluated only if the check fails, so error() is not called on an
      // accepted track.
      EXPECT_TRUE(track.has_value()) << c.json << ": " << track.error();
    }
  }
}

TEST(TrackReader, OptionalFieldsAreAbsentWhenMissingOrNull) {
  auto t = read_track(json::parse(R"({"hash":"h","name":"n","singer":"s","duration":0})"));
  ASSERT_TRUE(t);
  // The parentheses around the braced value stop the preprocessor from splitting it at its commas
  // into extra macro arguments.
  EXPECT_EQ(*t, (Track{"h", "n", "s", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}));

  // Array elements map by position: "a" is the album id, 5 the album audio id, 3 the duration and
  // "c" the cover. The absent eighth element leaves fileid empty.
  auto seven = read_track(json::parse(R"(["h","n","s","a",5,3,"c"])"));
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, (Track{"h", "n", "s", "a", 5, 3, "c", std::nullopt}));
}

TEST(TrackWriter, CompactFieldOrderAndRoundTrip) {
  Track bare{"h", "n", "s", std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt};
  // Comparing text rather than parsed JSON pins the key order and the lack of spaces. Absent
  // optionals are written as null, not dropped.
  EXPECT_EQ(track_json(bare),
            R"({"hash":"h","name":"n","singer":"s","album_id":null,"album_audio_id":null,)"
            R"("duration":7,"cover_url":null,"fileid":null})");

  for (const auto& t : {bare, full_track()}) {
    auto back = read_track(json::parse(track_json(t)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  // Same record with keys shuffled and an extra key reads back equal.
  auto shuffled = read_track(json::parse(
      R"({"fileid":42,"x":1,"cover_url":"http://img/{size}/c.jpg","duration":215,)"
      R"("album_audio_id":-9007199254740993,"album_id":"77","singer":"歌手","name":"歌名","hash":"ABC123"})"));
  // Key order and the unknown key "x" must have no effect, so the result equals the same record
  // built directly.
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*shuffled, full_track());
}

TEST(TrackWriter, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF cannot occur in valid UTF-8, and the default dump() of nlohmann::json throws on
  // it. The literal is split because "b" is a hex digit and would otherwise be taken into the \xff
  // escape.
  Track t{"h",
          std::string("a\xff"
                      "b"),
          "s",
          std::nullopt,
          std::nullopt,
          0,
          std::nullopt,
          std::nullopt};
  auto text = track_json(t);
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD; the neighbouring letters must
  // survive around it.
  EXPECT_NE(text.find("a\xEF\xBF\xBD"
                      "b"),
            std::string::npos);
}

TEST(TrackFields, ExactKeysOnly) {
  // The numbers match the position in the eight-field record, counted from 1: hash is first and
  // fileid last.
  EXPECT_EQ(visit_track_field("hash"), 1);
  EXPECT_EQ(visit_track_field("fileid"), 8);
  // An unknown key gives no number. This is why the reader table can hold "albumAudioId":"x"
  // without a type error: the key is skipped before its value matters.
  EXPECT_EQ(visit_track_field("albumAudioId"), std::nullopt);
  EXPECT_EQ(visit_track_field("Hash"), std::nullopt);
  // Letter case is ignored when hashes are compared, but length is not: a shared prefix is no
  // match.
  EXPECT_TRUE(same_hash("abCD", "ABcd"));
  EXPECT_FALSE(same_hash("abc", "abcd"));
}

// A mode may be a plain string or an object with a single key whose value is null. Names are
// case-sensitive in both forms, so "Loop" gives the same error either way. In {"loop":1} the name
// is accepted and the value is what fails.
TEST(PlayModeReader, TextsVariantsAndErrors) {
  const struct {
    const char* json;
    std::optional<PlayMode> mode;
    const char* error;
  } cases[] = {
      {R"("sequence")", PlayMode::sequence, nullptr},
      {R"("loop")", PlayMode::loop, nullptr},
      {R"("single")", PlayMode::single, nullptr},
      {R"("shuffle")", PlayMode::shuffle, nullptr},
      {R"({"shuffle":null})", PlayMode::shuffle, nullptr},
      {R"("Loop")", std::nullopt,
       "unknown variant `Loop`, expected one of `sequence`, `loop`, `single`, `shuffle`"},
      {R"({"Loop":null})", std::nullopt,
       "unknown variant `Loop`, expected one of `sequence`, `loop`, `single`, `shuffle`"},
      {R"({"loop":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(1)", std::nullopt, "invalid type: integer `1`, expected string or map"},
      {R"(["loop"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto mode = read_play_mode(json::parse(c.json));
    // An expected mode marks an accepted row; rows without one must carry an error text, since it
    // is compared below.
    if (c.mode) {
      ASSERT_TRUE(mode) << c.json;
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode) << c.json;
      EXPECT_EQ(mode.error(), c.error) << c.json;
    }
  }
  EXPECT_EQ(play_mode_text(PlayMode::loop), "loop");
  // Pins the numeric value too, so moving loop within the enum fails here.
  EXPECT_EQ(static_cast<int>(PlayMode::loop), 1);
}

}  // namespace
}  // namespace melvo::player
