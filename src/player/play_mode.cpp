/*
 * Converts play modes to and from their names and reads one from JSON, as a string or a one-key
 * object. Both JSON forms end in the same name lookup, which searches the names play_mode_text
 * returns, so writing and reading cannot disagree on spelling.
 */
#include "player/play_mode.h"

#include "util/json_args.h"
#include "util/text.h"

namespace melvo::player {

namespace {

std::expected<PlayMode, std::string> from_variant_name(const std::string& name) {
  if (auto mode = play_mode_from_text(name)) return *mode;
  // This list is a literal, so a new mode must be added here by hand.
  return std::unexpected("unknown variant `" + util::excerpt(name) +
                         "`, expected one of `sequence`, `loop`, `single`, `shuffle`");
}

}  // namespace

std::string_view play_mode_text(PlayMode mode) {
  switch (mode) {
    case PlayMode::sequence:
      return "sequence";
    case PlayMode::loop:
      return "loop";
    case PlayMode::single:
      return "single";
    case PlayMode::shuffle:
      return "shuffle";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "sequence";
}

std::optional<PlayMode> play_mode_from_text(std::string_view text) {
  // A mode left out of this list could be written but not read back. The match is exact: "Loop"
  // gives nothing.
  for (auto mode : {PlayMode::sequence, PlayMode::loop, PlayMode::single, PlayMode::shuffle})
    if (play_mode_text(mode) == text) return mode;
  return std::nullopt;
}

std::expected<PlayMode, std::string> read_play_mode(const nlohmann::json& value) {
  if (value.is_string()) return from_variant_name(value.get<std::string>());
  if (value.is_object()) {
    // The reader's form of a unit variant: exactly one key, whose value is null.
    if (value.size() != 1)
      return std::unexpected(util::invalid_value(value, "map with a single key"));
    auto it = value.begin();
    // The name is checked before the value: {"loop": null} gives loop, {"loop": 1} a type error,
    // {"x": 1} the unknown-variant error.
    auto mode = from_variant_name(it.key());
    if (!mode) return mode;
    if (!it.value().is_null()) return std::unexpected(util::invalid_type(it.value(), "unit"));
    return mode;
  }
  return std::unexpected(util::invalid_type(value, "string or map"));
}

}  // namespace melvo::player
