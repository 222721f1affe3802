/*
 * Wires the GStreamer backend and device catalog into an AudioEngine, stopping at the first error.
 */
#include "audio/native_engine.h"

#include "audio/gstreamer/gst_backend.h"

namespace melvo::audio {

// With an empty `device_lister`, the catalog probes in this process.
std::expected<std::shared_ptr<AudioEngine>, std::string> create_native_engine(
    std::shared_ptr<TransportControls> controls, std::string device_lister) {
  auto backend = gst::create_gst_backend(gst::options_from_environment());
  if (!backend) return std::unexpected("创建原生 MediaPlayer 失败: " + backend.error());
  return AudioEngine::create(std::move(*backend),
                             gst::create_gst_device_catalog(std::move(device_lister)),
                             std::move(controls), runtime::real_clock());
}

// Always probes in the calling process, so a lister can print this without spawning another.
std::string audio_device_report() {
  return gst::device_report();
}

}  // namespace melvo::audio
