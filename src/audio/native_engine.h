#pragma once
// The engine start-up builds: GStreamer playback and GstDeviceMonitor devices, on the real clock,
// volume 1.0, with the media controls start-up hands in (MPRIS, not yet on the bus: the start-up
// task binds them).
#include <expected>
#include <memory>
#include <string>

#include "audio/engine.h"

namespace melvo::audio {

// On failure the text names the failed step ("创建原生 MediaPlayer 失败: ...",
// "设置初始音量失败: ..."); start-up stops with "初始化原生 Windows MediaPlayer 失败" and it.
// `device_lister`: a program that prints audio_device_report() and ends, which then lists the
// devices in place of this process; empty, they are probed here.
std::expected<std::shared_ptr<AudioEngine>, std::string> create_native_engine(
    std::shared_ptr<TransportControls> controls, std::string device_lister = {});

// The lister's whole work: the output devices and the default as one JSON line.
std::string audio_device_report();

}  // namespace melvo::audio
