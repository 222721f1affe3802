#include "audio/native_engine.h"

#include "audio/gstreamer/gst_backend.h"
#include "platform/media_controls/mpris_controls.h"

namespace melvo::audio {

std::expected<std::shared_ptr<AudioEngine>, std::string> create_native_engine() {
  auto backend = gst::create_gst_backend(gst::options_from_environment());
  if (!backend) return std::unexpected("创建原生 MediaPlayer 失败: " + backend.error());
  return AudioEngine::create(std::move(*backend), gst::create_gst_device_catalog(),
                             std::make_shared<platform::MprisControls>(), runtime::real_clock());
}

}  // namespace melvo::audio
