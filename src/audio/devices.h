#pragma once
// Audio output devices: listing them for the settings page and applying the chosen one to the
// engine's player. A chosen device that is gone falls back to the system default with a warning;
// only a failure to set either device is an error. Both block their worker until the platform has
// answered.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_catalog.h"
#include "audio/engine.h"

namespace melvo::audio {

inline constexpr const char* kUnknownDeviceName = "未知音频设备";
inline constexpr const char* kDeviceNotFound = "设备不存在";

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;
};

// The catalog's devices in its order; "查询设备列表失败: " + the platform's text when it fails.
std::expected<std::vector<AudioDevice>, std::string> list_audio_devices(DeviceCatalog& catalog);

// Compact JSON array of objects with the keys id, name, is_default in this order.
std::string audio_devices_json(const std::vector<AudioDevice>& devices);

// Nothing or an empty id follows the system default.
std::expected<void, std::string> apply_audio_device(AudioEngine& engine,
                                                    const std::optional<std::string>& device_id);

}  // namespace melvo::audio
