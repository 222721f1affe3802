#pragma once
// The two kinds of message that reach the player's event loop from platform threads: the end or
// failure of the playing stream, and media-key presses. Both travel on unbounded channels
// (runtime::Channel), so a sender never waits.
#include <cstdint>
#include <string>

#include "runtime/channel.h"

namespace melvo::audio {

struct EngineEvent {
  enum class Kind { ended, failed };
  Kind kind = Kind::ended;
  std::string message;  // the failure's text; empty for an end

  static EngineEvent ended() { return {Kind::ended, {}}; }
  static EngineEvent failed(std::string message) { return {Kind::failed, std::move(message)}; }
  bool operator==(const EngineEvent&) const = default;
};

enum class MediaKeyCommand : std::uint8_t { play = 0, pause = 1, next = 2, previous = 3 };

using EngineEventChannel = runtime::Channel<EngineEvent>;
using MediaKeyChannel = runtime::Channel<MediaKeyCommand>;

}  // namespace melvo::audio
