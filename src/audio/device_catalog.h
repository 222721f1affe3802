#pragma once
// DeviceCatalog: the platform's audio output devices. Linux: GstDeviceMonitor over Audio/Sink
// (gstreamer/gst_devices.h). Tests: FixedDeviceCatalog (below). The list may be empty (no sound
// server); that is not an error.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/media_backend.h"

namespace melvo::audio {

struct DeviceInfo {
  std::string id;                   // stable across runs
  std::optional<std::string> name;  // nothing when unreadable
};

class DeviceCatalog {
 public:
  virtual ~DeviceCatalog() = default;
  // In the platform's enumeration order; the error is the platform's text. Blocks the caller
  // until the platform has answered.
  virtual std::expected<std::vector<DeviceInfo>, std::string> list() = 0;
  // The system default output's id; nothing when unreadable.
  virtual std::optional<std::string> default_id() = 0;
  // The device with `id`, or null when there is none; an error only when the lookup itself fails.
  virtual std::expected<std::shared_ptr<OutputDevice>, std::string> find(std::string_view id) = 0;
};

// A fixed list, for tests: devices can be added, removed and made to fail.
class FixedDeviceCatalog final : public DeviceCatalog {
 public:
  class Device final : public OutputDevice {
   public:
    explicit Device(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }

   private:
    std::string id_;
  };

  void add(DeviceInfo info) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(info));
  }
  void remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const DeviceInfo& d) { return d.id == id; });
  }
  void set_default(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    default_ = std::move(id);
  }
  void fail_list(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    list_error_ = std::move(error);
  }
  void fail_find(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    find_error_ = std::move(error);
  }

  std::expected<std::vector<DeviceInfo>, std::string> list() override {
    std::lock_guard lock(mutex_);
    if (list_error_) return std::unexpected(*list_error_);
    return devices_;
  }
  std::optional<std::string> default_id() override {
    std::lock_guard lock(mutex_);
    return default_;
  }
  std::expected<std::shared_ptr<OutputDevice>, std::string> find(std::string_view id) override {
    std::lock_guard lock(mutex_);
    if (find_error_) return std::unexpected(*find_error_);
    for (const auto& d : devices_)
      if (d.id == id) return std::make_shared<Device>(d.id);
    return std::shared_ptr<OutputDevice>{};
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::vector<DeviceInfo> devices_;
  std::optional<std::string> default_;
  std::optional<std::string> list_error_;
  std::optional<std::string> find_error_;
};

}  // namespace melvo::audio
