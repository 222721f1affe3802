// Output devices from GstDeviceMonitor (Audio/Sink). Each question probes afresh, so a device
// plugged in since the last one is seen; with no sound server the list is simply empty.
#include "audio/gstreamer/gst_backend.h"

namespace melvo::audio::gst {

namespace {

std::optional<std::string> string_prop(const GstStructure* s, const char* key) {
  if (!s) return std::nullopt;
  const char* v = gst_structure_get_string(s, key);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An id that stays the same across runs: the sound server's own name for the sink where there
// is one (PipeWire node name, PulseAudio sink name), else the ALSA device, else the display name.
std::string stable_id(GstDevice* device) {
  GstStructure* props = gst_device_get_properties(device);
  std::optional<std::string> id = string_prop(props, "node.name");
  if (!id && g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
    gchar* name = nullptr;
    g_object_get(device, "internal-name", &name, nullptr);
    if (name && *name) id = std::string(name);
    g_free(name);
  }
  if (!id) id = string_prop(props, "api.alsa.path");
  if (!id) id = string_prop(props, "alsa.device_name");
  if (props) gst_structure_free(props);
  if (!id) {
    gchar* name = gst_device_get_display_name(device);
    id = name ? std::string(name) : std::string();
    g_free(name);
  }
  return *id;
}

bool is_default(GstDevice* device) {
  GstStructure* props = gst_device_get_properties(device);
  gboolean flag = FALSE;
  if (props) {
    if (!gst_structure_get_boolean(props, "is-default", &flag)) flag = FALSE;
    gst_structure_free(props);
  }
  return flag;
}

class MonitorDevice final : public GstOutputDevice {
 public:
  MonitorDevice(std::string id, GstDevice* device)
      : id_(std::move(id)), device_(GST_DEVICE(gst_object_ref(device))) {}
  ~MonitorDevice() override { gst_object_unref(device_); }
  const std::string& id() const override { return id_; }
  GstElement* create_sink(std::string& error) const override {
    GstElement* sink = gst_device_create_element(device_, nullptr);
    if (!sink) error = "无法为该设备创建输出元素";
    return sink;
  }

 private:
  std::string id_;
  GstDevice* device_;
};

class GstDeviceCatalog final : public DeviceCatalog {
 public:
  std::expected<std::vector<DeviceInfo>, std::string> list() override {
    auto devices = probe();
    if (!devices) return std::unexpected(devices.error());
    std::vector<DeviceInfo> out;
    for (GstDevice* d : *devices) {
      gchar* name = gst_device_get_display_name(d);
      DeviceInfo info{stable_id(d), std::nullopt};
      if (name && *name) info.name = std::string(name);
      g_free(name);
      out.push_back(std::move(info));
    }
    release(*devices);
    return out;
  }

  std::optional<std::string> default_id() override {
    auto devices = probe();
    if (!devices) return std::nullopt;
    std::optional<std::string> id;
    for (GstDevice* d : *devices)
      if (!id && is_default(d)) id = stable_id(d);
    release(*devices);
    return id;
  }

  std::expected<std::shared_ptr<OutputDevice>, std::string> find(std::string_view id) override {
    auto devices = probe();
    if (!devices) return std::unexpected(devices.error());
    std::shared_ptr<OutputDevice> found;
    for (GstDevice* d : *devices)
      if (!found && stable_id(d) == id) found = std::make_shared<MonitorDevice>(std::string(id), d);
    release(*devices);
    return found;
  }

 private:
  static std::expected<std::vector<GstDevice*>, std::string> probe() {
    if (auto ok = init_gstreamer(); !ok) return std::unexpected(ok.error());
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    if (!monitor) return std::unexpected("无法创建设备监视器");
    if (gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr) == 0) {
      gst_object_unref(monitor);
      return std::unexpected("无法按 Audio/Sink 筛选设备");
    }
    // Without start() this probes the providers once and returns what they found.
    GList* list = gst_device_monitor_get_devices(monitor);
    std::vector<GstDevice*> devices;
    for (GList* l = list; l; l = l->next) devices.push_back(GST_DEVICE(l->data));  // owned refs
    g_list_free(list);
    gst_object_unref(monitor);
    return devices;
  }

  static void release(std::vector<GstDevice*>& devices) {
    for (GstDevice* d : devices) gst_object_unref(d);
    devices.clear();
  }
};

}  // namespace

std::shared_ptr<DeviceCatalog> create_gst_device_catalog() {
  return std::make_shared<GstDeviceCatalog>();
}

}  // namespace melvo::audio::gst
