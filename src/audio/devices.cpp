/*
 * Lists the catalog's output devices, writes them as JSON, and switches the engine to a chosen
 * one. Both directions use the catalog's ids: an id from the list is what apply_audio_device looks
 * up again, since the device may have gone in between.
 */
#include "audio/devices.h"

#include "log/log.h"
#include "util/json_args.h"

namespace melvo::audio {

std::expected<std::vector<AudioDevice>, std::string> list_audio_devices(DeviceCatalog& catalog) {
  auto found = catalog.list();
  if (!found) return std::unexpected("查询设备列表失败: " + found.error());
  auto default_id = catalog.default_id().value_or("");
  std::vector<AudioDevice> devices;
  devices.reserve(found->size());
  for (auto& d : *found) {
    // An empty default_id means the default could not be read; without the second test a device
    // with an empty id would be marked as default.
    bool is_default = d.id == default_id && !default_id.empty();
    devices.push_back({d.id, d.name.value_or(kUnknownDeviceName), is_default});
  }
  return devices;
}

std::string audio_devices_json(const std::vector<AudioDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":" + util::dump_json(devices[i].id);
    out += ",\"name\":" + util::dump_json(devices[i].name);
    out += std::string(",\"is_default\":") + (devices[i].is_default ? "true" : "false") + "}";
  }
  return out + "]";
}

namespace {

std::expected<void, std::string> follow_default(AudioEngine& engine, const char* failure) {
  // A null device stands for the system default.
  if (auto ok = engine.set_output_device(nullptr); !ok)
    return std::unexpected(failure + ok.error());
  return {};
}

}  // namespace

std::expected<void, std::string> apply_audio_device(AudioEngine& engine,
                                                    const std::optional<std::string>& device_id) {
  if (!device_id || device_id->empty()) {
    if (auto ok = follow_default(engine, "设置默认音频设备失败: "); !ok) return ok;
    log::info("音频输出设备已设为跟随系统默认");
    return {};
  }
  auto device = engine.devices().find(*device_id);
  if (!device) return std::unexpected("获取设备句柄失败: " + device.error());
  // The lookup has two layers: a failed one is an error, while a successful one holding null means
  // the device is gone and the default is used. The stored choice is not changed here.
  if (!*device) {
    log::warn(std::string("指定音频设备无效或已拔出，自动回退系统默认设备: ") + kDeviceNotFound);
    return follow_default(engine, "回退默认设备失败: ");
  }
  if (auto ok = engine.set_output_device(*device); !ok)
    return std::unexpected("绑定音频设备失败: " + ok.error());
  log::info("已切换音频输出设备: " + *device_id);
  return {};
}

}  // namespace melvo::audio
