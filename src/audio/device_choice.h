#pragma once
// The user's choice of output device: kept in the settings as `audio_device_id` and applied to the
// engine. Worker threads; blocks until the platform has answered.
#include <expected>
#include <optional>
#include <string>

namespace melvo::storage {
class Database;
}

namespace melvo::audio {

class AudioEngine;

// set_audio_device's work: stores `audio_device_id` (the id, or the empty text; a failed write
// is ignored), then applies the device and answers with apply_audio_device's result.
std::expected<void, std::string> set_audio_device(AudioEngine& engine, storage::Database& db,
                                                  const std::optional<std::string>& device_id);

}  // namespace melvo::audio
