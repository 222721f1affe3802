#pragma once
// Audio made by the tests themselves: sine-tone WAV files written here, MP3 encoded from them with
// GStreamer's lamemp3enc, and a reader for the WAV files that GStreamer's wavenc writes back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace melvo::test {

// 16-bit PCM WAV of a sine tone.
std::string make_wav_tone(double frequency_hz, double seconds, int sample_rate = 44100,
                          int channels = 2, double amplitude = 0.5);

// The same tone as a constant-bitrate MP3, or the reason it could not be made (no lamemp3enc).
std::expected<std::string, std::string> make_mp3_tone(double frequency_hz, double seconds,
                                                      int kbps = 128);

struct DecodedWav {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1.0..1.0
  double seconds() const {
    return channels && sample_rate ? static_cast<double>(samples.size()) / channels / sample_rate
                                   : 0;
  }
};

// Reads PCM (8/16/24/32-bit) or float (32/64-bit) WAV, plain or extensible.
std::expected<DecodedWav, std::string> read_wav(const std::string& bytes);

// The first channel's frequency from its zero crossings, skipping `skip_seconds` at both ends.
double zero_crossing_frequency(const DecodedWav& wav, double skip_seconds = 0.1);

}  // namespace melvo::test
