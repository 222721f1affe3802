// Output devices from GstDeviceMonitor (Audio/Sink). Each question probes afresh, so a device
// plugged in since the last one is seen; with no sound server the list is simply empty.
//
// The probe loads the sound server's client and its codec libraries, which then stay in the
// process for the rest of its run. With a lister program the list and the default are probed in
// that short-lived process instead; only choosing a device (which builds its sink here anyway)
// probes in this one.
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/gstreamer/gst_backend.h"

namespace melvo::audio::gst {

namespace {

using nlohmann::json;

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
  explicit GstDeviceCatalog(std::string lister) : lister_(std::move(lister)) {}

  std::expected<std::vector<DeviceInfo>, std::string> list() override {
    if (!lister_.empty()) {
      auto report = run_lister();
      if (!report) return std::unexpected(report.error());
      std::lock_guard lock(mutex_);
      listed_default_ = report->default_id;
      listed_at_ = std::chrono::steady_clock::now();
      return std::move(report->devices);
    }
    return list_here();
  }

  std::optional<std::string> default_id() override {
    if (!lister_.empty()) {
      {
        // The default asked right after a listing is the one that listing saw.
        std::lock_guard lock(mutex_);
        if (listed_at_ && std::chrono::steady_clock::now() - *listed_at_ < kListingFresh) {
          listed_at_.reset();
          return listed_default_;
        }
      }
      auto report = run_lister();
      return report ? report->default_id : std::nullopt;
    }
    return default_here();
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

  static std::expected<std::vector<DeviceInfo>, std::string> list_here() {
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

  static std::optional<std::string> default_here() {
    auto devices = probe();
    if (!devices) return std::nullopt;
    std::optional<std::string> id;
    for (GstDevice* d : *devices)
      if (!id && is_default(d)) id = stable_id(d);
    release(*devices);
    return id;
  }

 private:
  static constexpr std::chrono::seconds kListingFresh{2};

  struct Report {
    std::vector<DeviceInfo> devices;
    std::optional<std::string> default_id;
  };

  // Runs the lister and reads its report; every failure is a text of its own.
  std::expected<Report, std::string> run_lister() const {
    const gchar* argv[] = {lister_.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(
            nullptr, const_cast<gchar**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &out, nullptr, &status, &error)) {
      std::string text = "无法运行设备查询程序: " + std::string(error->message);
      g_error_free(error);
      return std::unexpected(text);
    }
    std::string text = out ? out : "";
    g_free(out);
    if (!g_spawn_check_wait_status(status, &error)) {
      std::string failed = "设备查询程序失败: " + std::string(error->message);
      g_error_free(error);
      return std::unexpected(failed);
    }
    return parse_report(text);
  }

  static std::expected<Report, std::string> parse_report(const std::string& text) {
    const char* bad = "设备查询程序的回答无法识别";
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::unexpected(bad);
    if (auto e = doc.find("error"); e != doc.end())
      return std::unexpected(e->is_string() ? e->get<std::string>() : std::string(bad));
    auto devices = doc.find("devices");
    if (devices == doc.end() || !devices->is_array()) return std::unexpected(bad);
    Report report;
    for (const auto& d : *devices) {
      if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) return std::unexpected(bad);
      DeviceInfo info{d["id"].get<std::string>(), std::nullopt};
      if (auto name = d.find("name"); name != d.end() && name->is_string())
        info.name = name->get<std::string>();
      report.devices.push_back(std::move(info));
    }
    if (auto id = doc.find("default"); id != doc.end() && id->is_string())
      report.default_id = id->get<std::string>();
    return report;
  }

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

  std::string lister_;
  std::mutex mutex_;  // guards the two below
  std::optional<std::string> listed_default_;
  std::optional<std::chrono::steady_clock::time_point> listed_at_;
};

}  // namespace

std::shared_ptr<DeviceCatalog> create_gst_device_catalog(std::string lister) {
  return std::make_shared<GstDeviceCatalog>(std::move(lister));
}

std::string device_report() {
  json report;
  auto devices = GstDeviceCatalog::list_here();
  if (!devices) {
    report["error"] = devices.error();
  } else {
    report["devices"] = json::array();
    for (const auto& d : *devices)
      report["devices"].push_back({{"id", d.id}, {"name", d.name ? json(*d.name) : json(nullptr)}});
    auto id = GstDeviceCatalog::default_here();
    report["default"] = id ? json(*id) : json(nullptr);
  }
  return report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace melvo::audio::gst
