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
  // The engine's tag of the source it is about (AudioEngine::generation()); 0 when untold. A tag,
  // not part of what happened: equality ignores it.
  std::uint64_t generation = 0;

  static EngineEvent ended(std::uint64_t generation = 0) { return {Kind::ended, {}, generation}; }
  static EngineEvent failed(std::string message, std::uint64_t generation = 0) {
    return {Kind::failed, std::move(message), generation};
  }
  bool operator==(const EngineEvent& other) const {
    return kind == other.kind && message == other.message;
  }
};

enum class MediaKeyCommand : std::uint8_t { play = 0, pause = 1, next = 2, previous = 3 };

using EngineEventChannel = runtime::Channel<EngineEvent>;
using MediaKeyChannel = runtime::Channel<MediaKeyCommand>;

}  // namespace melvo::audio
