#include "audio/gstreamer/gst_backend.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.h"

namespace melvo::audio::gst {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// playbin's GstPlayFlags: audio only, volume applied in software.
constexpr guint kFlagAudio = 1u << 1;
constexpr guint kFlagSoftVolume = 1u << 4;

std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The description's bin with its unlinked pads ghosted, or the parser's text.
GstElement* parse_sink(const std::string& description, std::string& error) {
  GError* err = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &err);
  if (!bin) {
    error = error_text(err, "无法解析音频输出描述");
    return nullptr;
  }
  if (err) g_error_free(err);  // a warning with a usable bin
  return bin;
}

class DescribedDevice final : public GstOutputDevice {
 public:
  DescribedDevice(std::string id, std::string description)
      : id_(std::move(id)), description_(std::move(description)) {}
  const std::string& id() const override { return id_; }
  GstElement* create_sink(std::string& error) const override {
    return parse_sink(description_, error);
  }

 private:
  std::string id_;
  std::string description_;
};

class GstBackend final : public MediaBackend {
 public:
  explicit GstBackend(GstBackendOptions options) : options_(std::move(options)) {
    context_ = g_main_context_new();
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stopping_.load()) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~GstBackend() override {
    {
      std::lock_guard source_lock(source_mutex_);
      std::unique_ptr<Pipeline> last;
      {
        std::lock_guard lock(mutex_);
        last = std::move(current_);
      }
      if (last) tear_down(std::move(last));
    }
    stopping_.store(true);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }

  void set_listener(MediaListener* listener) override { listener_ = listener; }

  std::expected<void, std::string> check_source(std::string_view url) override {
    auto colon = url.find(':');
    auto scheme = lower_ascii(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    if (scheme != "http" && scheme != "https")
      return std::unexpected("不支持的协议: " + std::string(url.substr(0, colon)));
    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' ||
        rest[2] == '#')
      return std::unexpected("URL 缺少主机名");
    return {};
  }

  std::expected<void, std::string> set_source(std::string_view url,
                                              Generation generation) override {
    return open_pipeline(std::string(url), generation, std::nullopt, false, std::nullopt);
  }

  std::expected<void, std::string> play() override {
    GstElement* restart = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!current_ || status_.failed) return {};
      if (status_.ended) {  // play after the end starts again from 0
        status_.ended = false;
        restart = GST_ELEMENT(gst_object_ref(current_->playbin));
      }
      status_.want_playing = true;
    }
    if (restart) {
      gst_element_seek_simple(
          restart, GST_FORMAT_TIME,
          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
      gst_object_unref(restart);
    }
    post_apply();
    return {};
  }

  std::expected<void, std::string> pause() override {
    {
      std::lock_guard lock(mutex_);
      if (!current_ || status_.failed) return {};
      status_.want_playing = false;
    }
    post_apply();
    return {};
  }

  std::expected<void, std::string> seek(milliseconds position) override {
    GstElement* playbin = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!current_) return std::unexpected("没有已加载的音频源");
      if (status_.failed) return std::unexpected("音频源已出错");
      if (status_.range_refused) return std::unexpected("服务器不支持 HTTP Range，无法定位");
      if (status_.ended) {
        // At the end the player stands paused; a seek moves it and it stays paused.
        status_.ended = false;
        status_.want_playing = false;
      }
      status_.seek_target = position;
      if (!status_.prerolled) {
        // The stream is not open yet: go there once it is.
        status_.resume_at = position;
        status_.seek_issued = false;
        return {};
      }
      status_.seek_issued = true;
      playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    gint64 ns = std::chrono::duration_cast<nanoseconds>(position).count();
    gboolean ok = gst_element_seek_simple(
        playbin, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), ns);
    gst_object_unref(playbin);
    if (!ok) {
      std::lock_guard lock(mutex_);
      status_.seek_target.reset();
      return std::unexpected("音频流不支持定位");
    }
    return {};
  }

  std::expected<void, std::string> set_volume(double volume) override {
    GstElement* playbin = nullptr;
    {
      std::lock_guard lock(mutex_);
      volume_ = volume;
      if (current_) playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    if (playbin) {
      g_object_set(playbin, "volume", volume, nullptr);
      gst_object_unref(playbin);
    }
    return {};
  }

  std::optional<PlaybackState> state() override {
    std::lock_guard lock(mutex_);
    if (!current_ || status_.failed) return PlaybackState::none;
    if (!status_.prerolled)
      return status_.buffering ? PlaybackState::buffering : PlaybackState::opening;
    if (status_.ended || !status_.want_playing) return PlaybackState::paused;
    return status_.buffering ? PlaybackState::buffering : PlaybackState::playing;
  }

  std::string describe() override {
    GstElement* playbin = nullptr;
    Status status;
    {
      std::lock_guard lock(mutex_);
      if (!current_) return "无音频管线";
      status = status_;
      playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(playbin, &state, &pending, 0);
    std::string text = std::string("管线 ") + gst_element_state_get_name(state) + " (目标 " +
                       gst_element_state_get_name(GST_STATE_TARGET(playbin)) + ", 待定 " +
                       gst_element_state_get_name(pending) + ")";
    gst_object_unref(playbin);
    text += status.prerolled ? ", 已预备" : ", 未预备";
    text += status.want_playing ? ", 应播放" : ", 应暂停";
    if (status.buffer_percent >= 0) text += ", 缓冲 " + std::to_string(status.buffer_percent) + "%";
    if (status.ended) text += ", 已结束";
    if (status.failed) text += ", 已出错";
    return text;
  }

  std::optional<milliseconds> position() override { return query(true); }
  std::optional<milliseconds> duration() override { return query(false); }

  std::expected<void, std::string> set_output_device(
      std::shared_ptr<OutputDevice> device) override {
    std::shared_ptr<GstOutputDevice> gst_device;
    if (device) {
      gst_device = std::dynamic_pointer_cast<GstOutputDevice>(device);
      if (!gst_device) return std::unexpected("该设备不属于 GStreamer 播放器");
      std::string error;
      GstElement* probe = gst_device->create_sink(error);  // fail now rather than at the next track
      if (!probe) return std::unexpected(error);
      gst_object_unref(gst_object_ref_sink(probe));
    }
    // Held throughout, so a source being built meanwhile is built on the new device.
    std::lock_guard source_lock(source_mutex_);
    std::string url;
    Generation generation = 0;
    std::uint64_t serial = 0;
    bool was_playing = false;
    GstElement* playbin = nullptr;
    {
      std::lock_guard lock(mutex_);
      device_ = gst_device;
      if (!current_ || status_.failed) return {};
      url = current_->url;
      generation = current_->generation;
      serial = current_->serial;
      was_playing = status_.want_playing && !status_.ended;
      playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    // playbin takes a new sink only when stopped, so the source is rebuilt on the new sink and
    // resumes where it was.
    gint64 ns = 0;
    if (!gst_element_query_position(playbin, GST_FORMAT_TIME, &ns) || ns < 0) ns = 0;
    gst_object_unref(playbin);
    return open_pipeline_locked(url, generation,
                                std::chrono::duration_cast<milliseconds>(nanoseconds(ns)),
                                was_playing, serial);
  }

 private:
  struct Pipeline {
    GstElement* playbin = nullptr;
    GSource* watch = nullptr;
    Generation generation = 0;
    std::uint64_t serial = 0;
    std::string url;
  };

  // The current source's state as its bus told it.
  struct Status {
    bool prerolled = false;
    bool buffering = false;
    bool want_playing = false;
    bool ended = false;
    bool failed = false;
    bool range_refused = false;
    std::optional<milliseconds> resume_at;
    // Where a seek asked to go. The pipeline cannot tell its position while a seek settles, so
    // this is the position until the preroll after the seek is done (seek_issued: the seek has
    // gone to the pipeline and its preroll is what is awaited).
    std::optional<milliseconds> seek_target;
    bool seek_issued = false;
    int buffer_percent = -1;                // the last buffering message's; -1 before any
    std::optional<milliseconds> failed_at;  // the position when the stream broke
  };

  struct WatchData {
    GstBackend* self;
    std::uint64_t serial;
  };

  // Builds and starts a pipeline for `url`, replacing the current one. With `replacing`, it only
  // rebuilds that pipeline: when another source has taken its place meanwhile, nothing happens.
  std::expected<void, std::string> open_pipeline(const std::string& url, Generation generation,
                                                 std::optional<milliseconds> resume_at,
                                                 bool want_playing,
                                                 std::optional<std::uint64_t> replacing) {
    std::lock_guard source_lock(source_mutex_);
    return open_pipeline_locked(url, generation, resume_at, want_playing, replacing);
  }

  // The same, for a caller that holds source_mutex_.
  std::expected<void, std::string> open_pipeline_locked(const std::string& url,
                                                        Generation generation,
                                                        std::optional<milliseconds> resume_at,
                                                        bool want_playing,
                                                        std::optional<std::uint64_t> replacing) {
    if (replacing) {
      std::lock_guard lock(mutex_);
      if (!current_ || current_->serial != *replacing) return {};
    }
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin) return std::unexpected("无法创建 playbin 元素");
    gst_object_ref_sink(playbin);

    std::shared_ptr<GstOutputDevice> device;
    double volume;
    {
      std::lock_guard lock(mutex_);
      device = device_;
      volume = volume_;
    }
    GstElement* sink = nullptr;
    std::string error;
    if (device)
      sink = device->create_sink(error);
    else if (options_.sink_description)
      sink = parse_sink(*options_.sink_description, error);
    if ((device || options_.sink_description) && !sink) {
      gst_object_unref(playbin);
      return std::unexpected("无法创建音频输出: " + error);
    }
    // playbin's own buffering: it plays as soon as its network queue holds a little and pauses
    // only while it runs dry. A larger queue made the first sound wait for it to fill.
    g_object_set(playbin, "uri", url.c_str(), "flags", kFlagAudio | kFlagSoftVolume, "volume",
                 volume, nullptr);
    if (sink) g_object_set(playbin, "audio-sink", sink, nullptr);

    auto pipeline = std::make_unique<Pipeline>();
    pipeline->playbin = playbin;
    pipeline->generation = generation;
    pipeline->url = url;

    std::unique_ptr<Pipeline> old;
    bool range_refused = false;
    {
      std::lock_guard lock(mutex_);
      pipeline->serial = ++next_serial_;
      if (current_ && current_->url == url && current_->generation == generation)
        range_refused = status_.range_refused;  // the same source rebuilt keeps what we learnt
      old = std::move(current_);
      status_ = Status{};
      status_.want_playing = want_playing;
      status_.resume_at = resume_at;
      if (resume_at && resume_at->count() > 0) status_.seek_target = resume_at;
      status_.range_refused = range_refused;
    }
    if (old) tear_down(std::move(old));

    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      std::string reason = pop_error(playbin);
      gst_element_set_state(playbin, GST_STATE_NULL);
      gst_object_unref(playbin);
      return std::unexpected(reason);
    }
    // Watched only now: whatever the start posted waits on the bus until the watch runs.
    GstBus* bus = gst_element_get_bus(playbin);
    pipeline->watch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(pipeline->watch, G_SOURCE_FUNC(&GstBackend::on_bus_message),
                          new WatchData{this, pipeline->serial},
                          [](gpointer p) { delete static_cast<WatchData*>(p); });
    g_source_attach(pipeline->watch, context_);
    double volume_now;
    {
      std::lock_guard lock(mutex_);
      current_ = std::move(pipeline);
      volume_now = volume_;
    }
    // A fade may have moved the volume while the pipeline was being built.
    if (volume_now != volume) g_object_set(playbin, "volume", volume_now, nullptr);
    post_apply();
    return {};
  }

  static std::string pop_error(GstElement* playbin) {
    GstBus* bus = gst_element_get_bus(playbin);
    GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!msg) return "无法启动音频管线";
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    gst_message_unref(msg);
    return error_text(err, "无法启动音频管线");
  }

  // Callers hold source_mutex_.
  void tear_down(std::unique_ptr<Pipeline> pipeline) {
    if (pipeline->watch) {
      g_source_destroy(pipeline->watch);
      g_source_unref(pipeline->watch);
    }
    // Wait for a state change of the bus thread that had already picked this pipeline; any
    // later one finds it is no longer current.
    { std::lock_guard barrier(state_mutex_); }
    gst_element_set_state(pipeline->playbin, GST_STATE_NULL);
    gst_object_unref(pipeline->playbin);
    // The pipeline's threads are gone, but what they freed stays in the malloc arenas they used,
    // which never shrink by themselves: memory would step up with every track. Hand it back.
    malloc_trim(0);
  }

  std::optional<milliseconds> query(bool position) {
    GstElement* playbin = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (position && status_.failed && status_.failed_at) return status_.failed_at;
      if (!current_ || status_.failed) return milliseconds(0);
      if (position && status_.seek_target) return status_.seek_target;
      playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    gint64 ns = -1;
    gboolean ok = position ? gst_element_query_position(playbin, GST_FORMAT_TIME, &ns)
                           : gst_element_query_duration(playbin, GST_FORMAT_TIME, &ns);
    gst_object_unref(playbin);
    if (!ok || ns < 0) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(nanoseconds(ns));
  }

  // Moves the current pipeline to the state its status asks for, on the bus thread, so every
  // paused/playing change happens there, in order.
  void post_apply() {
    std::uint64_t serial;
    {
      std::lock_guard lock(mutex_);
      if (!current_) return;
      serial = current_->serial;
    }
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<WatchData*>(p);
          d->self->apply(d->serial);
          return G_SOURCE_REMOVE;
        },
        new WatchData{this, serial}, [](gpointer p) { delete static_cast<WatchData*>(p); });
  }

  // Bus thread.
  void apply(std::uint64_t serial) {
    std::lock_guard state_lock(state_mutex_);
    GstElement* playbin = nullptr;
    GstState target;
    {
      std::lock_guard lock(mutex_);
      if (!current_ || current_->serial != serial || status_.failed) return;
      playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
      bool play = status_.want_playing && !status_.buffering && !status_.ended;
      target = play ? GST_STATE_PLAYING : GST_STATE_PAUSED;
    }
    if (GST_STATE_TARGET(playbin) != target) gst_element_set_state(playbin, target);
    gst_object_unref(playbin);
  }

  // Bus thread.
  static gboolean on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
    auto* d = static_cast<WatchData*>(data);
    d->self->handle(d->serial, msg);
    return G_SOURCE_CONTINUE;
  }

  void handle(std::uint64_t serial, GstMessage* msg) {
    Generation generation;
    GstElement* playbin;
    {
      std::lock_guard lock(mutex_);
      if (!current_ || current_->serial != serial) return;  // an older source's late message
      generation = current_->generation;
      playbin = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    dispatch(serial, generation, playbin, msg);
    gst_object_unref(playbin);
  }

  void dispatch(std::uint64_t serial, Generation generation, GstElement* playbin, GstMessage* msg) {
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_ERROR:
        on_error(serial, generation, playbin, msg);
        break;
      case GST_MESSAGE_EOS: {
        {
          std::lock_guard lock(mutex_);
          if (status_.failed || status_.ended) return;
          status_.ended = true;
        }
        apply(serial);
        if (listener_) listener_->on_media_ended(generation);
        break;
      }
      case GST_MESSAGE_BUFFERING: {
        gint percent = 100;
        gst_message_parse_buffering(msg, &percent);
        {
          std::lock_guard lock(mutex_);
          status_.buffering = percent < 100;
          status_.buffer_percent = percent;
        }
        apply(serial);
        break;
      }
      case GST_MESSAGE_ASYNC_DONE: {
        if (GST_MESSAGE_SRC(msg) != GST_OBJECT(playbin)) break;
        std::optional<milliseconds> resume;
        {
          std::lock_guard lock(mutex_);
          status_.prerolled = true;
          resume = std::exchange(status_.resume_at, std::nullopt);
          if (resume && resume->count() > 0) {
            status_.seek_issued = true;  // the position settles with the next preroll
          } else if (status_.seek_issued || resume) {
            status_.seek_target.reset();  // the seek has settled: the pipeline knows again
            status_.seek_issued = false;
          }
        }
        if (resume && resume->count() > 0) {
          gst_element_seek_simple(
              playbin, GST_FORMAT_TIME,
              static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
              std::chrono::duration_cast<nanoseconds>(*resume).count());
        }
        apply(serial);
        break;
      }
      case GST_MESSAGE_CLOCK_LOST: {
        // The standard recovery: pause and play again so a new clock is chosen.
        std::lock_guard state_lock(state_mutex_);
        if (GST_STATE_TARGET(playbin) == GST_STATE_PLAYING) {
          gst_element_set_state(playbin, GST_STATE_PAUSED);
          gst_element_set_state(playbin, GST_STATE_PLAYING);
        }
        break;
      }
      case GST_MESSAGE_ELEMENT: {
        // souphttpsrc posts the response headers; "Accept-Ranges: none" means no seeking.
        const GstStructure* s = gst_message_get_structure(msg);
        if (!s || !gst_structure_has_name(s, "http-headers")) break;
        const GValue* v = gst_structure_get_value(s, "response-headers");
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) break;
        const GstStructure* headers = gst_value_get_structure(v);
        for (int i = 0; i < gst_structure_n_fields(headers); ++i) {
          const char* name = gst_structure_nth_field_name(headers, static_cast<guint>(i));
          if (lower_ascii(name) != "accept-ranges") continue;
          const char* value = gst_structure_get_string(headers, name);
          if (value && lower_ascii(value) == "none") {
            std::lock_guard lock(mutex_);
            status_.range_refused = true;
          }
        }
        break;
      }
      default:
        break;
    }
  }

  void on_error(std::uint64_t serial, Generation generation, GstElement* playbin, GstMessage* msg) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    bool refused_range =
        err && err->domain == GST_RESOURCE_ERROR && err->code == GST_RESOURCE_ERROR_SEEK;
    std::optional<std::string> text;
    if (err && err->message) text = err->message;
    if (err) g_error_free(err);

    // Where the stream broke, read before the pipeline stops: a recovery resumes there.
    gint64 at_ns = -1;
    if (!gst_element_query_position(playbin, GST_FORMAT_TIME, &at_ns)) at_ns = -1;
    std::string url;
    bool want_playing = false;
    {
      std::lock_guard lock(mutex_);
      if (!current_ || current_->serial != serial) return;
      if (status_.failed) return;  // one failure per source
      if (refused_range && !status_.range_refused) {
        // A seek the server answered without Range: not fatal. Start the source again from
        // its beginning and refuse later seeks up front.
        status_.range_refused = true;
        url = current_->url;
        want_playing = status_.want_playing && !status_.ended;
      } else {
        refused_range = false;
        status_.failed = true;
        if (at_ns >= 0)
          status_.failed_at = std::chrono::duration_cast<milliseconds>(nanoseconds(at_ns));
      }
    }
    if (refused_range) {
      log::warn("音频服务器不支持 HTTP Range，已从头重新打开音频流");
      auto reopened = open_pipeline(url, generation, std::nullopt, want_playing, serial);
      if (reopened) return;
      std::lock_guard lock(mutex_);
      status_.failed = true;
      text = reopened.error();
    }
    // Stop the broken pipeline's threads; it stays the current source, reading as none. Marked
    // failed, it is left alone by apply().
    GstElement* broken = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (current_ && current_->serial == serial)
        broken = GST_ELEMENT(gst_object_ref(current_->playbin));
    }
    if (broken) {
      gst_element_set_state(broken, GST_STATE_NULL);
      gst_object_unref(broken);
    }
    if (listener_) listener_->on_media_failed(generation, std::move(text));
  }

  GstBackendOptions options_;
  MediaListener* listener_ = nullptr;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Serialises the building and teardown of pipelines (a worker's new source against the bus
  // thread's rebuild); held while an old pipeline stops.
  std::mutex source_mutex_;
  // Serialises paused/playing changes with the teardown of a pipeline.
  std::mutex state_mutex_;

  std::mutex mutex_;  // guards everything below; held only to copy in or out
  std::unique_ptr<Pipeline> current_;
  std::uint64_t next_serial_ = 0;
  Status status_;
  double volume_ = 1.0;
  std::shared_ptr<GstOutputDevice> device_;
};

// Keeps libav out of the player while it plays MP3 or FLAC: loading it maps libavcodec,
// libavfilter and all they link, 136 libraries here, about 30 MiB resident (6 MiB of it relocated
// data) for as long as the player runs.
// Two things load it. Three MP3 decoders share the lowest rank and their names break the tie, so
// libav's would take every MP3; mpg123's goes first here. And typefinding a stream runs every
// typefinder until one is certain, which a 320 kbps MP3's first read does not make the MP3 one;
// libav's typefinders only know formats no song comes in, so they are left out. A rank the user set
// in GST_PLUGIN_FEATURE_RANK stays.
void keep_libav_out() {
  GstRegistry* registry = gst_registry_get();
  GList* features = gst_registry_get_feature_list_by_plugin(registry, "libav");
  for (GList* l = features; l; l = l->next)
    if (GST_IS_TYPE_FIND_FACTORY(l->data))
      gst_registry_remove_feature(registry, GST_PLUGIN_FEATURE(l->data));
  gst_plugin_feature_list_free(features);

  if (const char* ranks = std::getenv("GST_PLUGIN_FEATURE_RANK"); ranks && *ranks) return;
  GstElementFactory* mpg123 = gst_element_factory_find("mpg123audiodec");
  if (!mpg123) return;  // libav's decoder then
  if (gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(mpg123)) < GST_RANK_PRIMARY)
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(mpg123), GST_RANK_PRIMARY);
  gst_object_unref(mpg123);
}

}  // namespace

std::expected<void, std::string> init_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err))
      failure = error_text(err, "GStreamer 初始化失败");
    else
      keep_libav_out();
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

GstBackendOptions options_from_environment() {
  GstBackendOptions options;
  if (const char* sink = std::getenv("MELVO_AUDIO_SINK"); sink && *sink)
    options.sink_description = sink;
  return options;
}

std::shared_ptr<GstOutputDevice> make_described_device(std::string id, std::string description) {
  return std::make_shared<DescribedDevice>(std::move(id), std::move(description));
}

std::expected<std::unique_ptr<MediaBackend>, std::string> create_gst_backend(
    GstBackendOptions options) {
  if (auto ok = init_gstreamer(); !ok) return std::unexpected(ok.error());
  GstElementFactory* factory = gst_element_factory_find("playbin");
  if (!factory) return std::unexpected("缺少 GStreamer 的 playbin 元素");
  gst_object_unref(factory);
  if (options.sink_description) {
    std::string error;
    GstElement* sink = parse_sink(*options.sink_description, error);
    if (!sink) return std::unexpected("MELVO_AUDIO_SINK 无效: " + error);
    gst_object_unref(gst_object_ref_sink(sink));
  }
  return std::make_unique<GstBackend>(std::move(options));
}

}  // namespace melvo::audio::gst
