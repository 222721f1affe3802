#pragma once
// The IPC commands this room implements: list_audio_devices and set_audio_device.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command.h"

namespace melvo::storage {
class Database;
}

namespace melvo::audio {

class AudioEngine;

std::vector<app::NamedCommand> audio_commands();

// How the commands reach the one engine through the application state; set once at start-up,
// before the shell runs. Until it is set (or while it answers null) both commands fail with
// "音频引擎尚未就绪".
using EngineLocator = std::function<AudioEngine*(app::AppState&)>;
void set_engine_locator(EngineLocator locator);

// set_audio_device's work: stores `audio_device_id` (the id, or the empty text; a failed write
// is ignored), then applies the device and answers with apply_audio_device's result.
std::expected<void, std::string> set_audio_device(AudioEngine& engine, storage::Database& db,
                                                  const std::optional<std::string>& device_id);

}  // namespace melvo::audio
