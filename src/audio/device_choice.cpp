/*
 * Writes the chosen output device id to the settings before applying it, so a failed switch does
 * not stop the write.
 */
#include "audio/device_choice.h"

#include "audio/devices.h"
#include "storage/settings.h"

namespace melvo::audio {

std::expected<void, std::string> set_audio_device(AudioEngine& engine, storage::Database& db,
                                                  const std::optional<std::string>& device_id) {
  (void)storage::kv_set(db, "audio_device_id", device_id.value_or(""));
  return apply_audio_device(engine, device_id);
}

}  // namespace melvo::audio
