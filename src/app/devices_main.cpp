// melvo-devices: prints the audio output devices and the default as one JSON line and ends. The
// program runs it when the devices are listed, so the sound server's client and codec libraries
// the probe loads leave with this process.
#include <cstdio>

#include "audio/native_engine.h"

int main() {
  std::string report = melvo::audio::audio_device_report();
  return std::fwrite(report.data(), 1, report.size(), stdout) == report.size() ? 0 : 1;
}
