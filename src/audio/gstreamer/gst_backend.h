#pragma once
// The GStreamer player: one `playbin` per source (not playbin3, which hangs silently on a body that
// is not audio), its audio sink chosen when the source is built: the chosen output device, else
// the sink described by MELVO_AUDIO_SINK (a gst-launch description such as "fakesink sync=true"
// or "wavenc ! filesink location=out.wav", for tests and benchmarks), else the system default.
//
// Threads: each playbin's bus is watched on a thread of ours iterating a GMainContext of its own
// (never the GTK main loop). That thread only updates the source's status cells, moves the
// pipeline between paused and playing (buffering, end of stream) and calls the listener, which
// posts. Every message is checked against the pipeline it came from, so an older source's late
// end or error is dropped here already.
#include <gst/gst.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/device_catalog.h"
#include "audio/media_backend.h"

namespace melvo::audio::gst {

// Initialises GStreamer once per process; the error is GStreamer's text.
std::expected<void, std::string> init_gstreamer();

struct GstBackendOptions {
  // A gst-launch description of the sink that replaces the system default.
  std::optional<std::string> sink_description;
};

// Options from the environment (MELVO_AUDIO_SINK).
GstBackendOptions options_from_environment();

// An output device this backend can build a sink for.
class GstOutputDevice : public OutputDevice {
 public:
  // A new, floating sink element, or nothing with the reason in `error`.
  virtual GstElement* create_sink(std::string& error) const = 0;
};

// A device whose sink is a gst-launch description: for tests and benchmarks.
std::shared_ptr<GstOutputDevice> make_described_device(std::string id, std::string description);

// Checks the options (the sink description must parse) and builds the backend.
std::expected<std::unique_ptr<MediaBackend>, std::string> create_gst_backend(
    GstBackendOptions options);

// The output devices GstDeviceMonitor finds for Audio/Sink. With a `lister` (a program that
// prints device_report() and ends) the list and the default are probed in that process.
std::shared_ptr<DeviceCatalog> create_gst_device_catalog(std::string lister = {});

// The devices as one JSON line: {"devices":[{"id":...,"name":...|null}...],"default":...|null},
// or {"error":...} when the probe fails.
std::string device_report();

}  // namespace melvo::audio::gst
