#pragma once
// PlayMode: how the queue advances. Its text is its only outside form: JSON, the snapshot row's
// `mode` column and the tray's item ids all use "sequence", "loop", "single", "shuffle".
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::player {

enum class PlayMode : std::uint8_t {
  sequence = 0,  // in order, stop at the end
  loop = 1,      // in order, wrap around
  single = 2,    // repeat the current track
  shuffle = 3,   // the queue's shuffle order
};

std::string_view play_mode_text(PlayMode mode);
// Exact, case-sensitive.
std::optional<PlayMode> play_mode_from_text(std::string_view text);

// Reads the mode's text, or the unit-variant object form {"loop": null}. The error is the JSON
// reader's message (unknown variant, wrong type).
std::expected<PlayMode, std::string> read_play_mode(const nlohmann::json& value);

}  // namespace melvo::player
