/*
 * Makes test audio in memory and measures it again. A sine tone is written as a 16-bit PCM WAV
 * string; for MP3, that string goes to a temporary folder, through a GStreamer pipeline and back
 * as encoded bytes. In the other direction, a WAV string is parsed into interleaved floats, whose
 * frequency can be estimated by counting sign changes. Encoding and parsing failures come back as
 * error text.
 */
#include "support/audio_fixtures.h"

#include <gst/gst.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "support/temp_dir.h"

namespace melvo::test {

namespace {

// WAV fields are little-endian, so the low byte goes first whatever the host's order: 0x1234
// becomes 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t get_u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t get_u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

}  // namespace

std::string make_wav_tone(double frequency_hz, double seconds, int sample_rate, int channels,
                          double amplitude) {
  // A fraction of a frame is dropped. One second at 44100 Hz in stereo gives 44100 frames and
  // 44100 * 2 * 2 = 176400 data bytes.
  auto frames = static_cast<std::uint32_t>(seconds * sample_rate);
  std::uint32_t data_size = frames * static_cast<std::uint32_t>(channels) * 2;
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: the 44-byte header less 8 is 36, plus the
  // samples.
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, static_cast<std::uint16_t>(channels));
  put_u32(out, static_cast<std::uint32_t>(sample_rate));
  put_u32(out, static_cast<std::uint32_t>(sample_rate * channels * 2));
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (std::uint32_t i = 0; i < frames; ++i) {
    double v = amplitude * std::sin(2 * std::numbers::pi * frequency_hz * i / sample_rate);
    auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    for (int c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(s));
  }
  return out;
}

std::expected<std::string, std::string> make_mp3_tone(double frequency_hz, double seconds,
                                                      int kbps) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  // Looked up first so that a missing encoder gives its own message. The lookup returns a
  // reference, which is dropped at once.
  GstElementFactory* lame = gst_element_factory_find("lamemp3enc");
  if (!lame) return std::unexpected("GStreamer 的 lamemp3enc 不可用");
  gst_object_unref(lame);

  TempDir dir;
  auto wav = dir / "tone.wav";
  auto mp3 = dir / "tone.mp3";
  write_file(wav, make_wav_tone(frequency_hz, seconds));
  std::string description = "filesrc location=\"" + wav.string() +
                            "\" ! wavparse ! audioconvert ! lamemp3enc target=bitrate cbr=true "
                            "bitrate=" +
                            std::to_string(kbps) + " ! filesink location=\"" + mp3.string() + "\"";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
  if (!pipeline) {
    std::string why = err ? err->message : "gst_parse_launch failed";
    if (err) g_error_free(err);
    return std::unexpected(why);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string failure;
  if (!msg)
    failure = "MP3 encoding timed out";
  else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
    failure = "MP3 encoding failed";
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  // GStreamer needs an element in the NULL state before its last reference goes. This also stops
  // filesink, which closes the file read below.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!failure.empty()) return std::unexpected(failure);
  return read_file(mp3);
}

std::expected<DecodedWav, std::string> read_wav(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return std::unexpected("not a RIFF/WAVE file");
  int format = 0, bits = 0;
  DecodedWav wav;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    std::uint32_t size = get_u32(b, at + 4);
    std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      format = get_u16(b, body);
      wav.channels = get_u16(b, body + 2);
      wav.sample_rate = static_cast<int>(get_u32(b, body + 4));
      bits = get_u16(b, body + 14);
      // In the extensible form the real format code is the first two bytes of the sub-format GUID,
      // 24 bytes into the chunk.
      if (format == 0xFFFE && size >= 26) format = get_u16(b, body + 24);  // extensible
    } else if (id == "data") {
      if (!format || !wav.channels) return std::unexpected("data before fmt");
      // A declared size that runs past the string is cut to what is there, and the loop condition
      // drops a trailing partial sample.
      std::size_t end = std::min<std::size_t>(b.size(), body + size);
      std::size_t step = static_cast<std::size_t>(bits / 8);
      for (std::size_t p = body; p + step <= end; p += step) {
        float v = 0;
        if (format == 3 && bits == 32) {
          std::memcpy(&v, b.data() + p, 4);
        } else if (format == 3 && bits == 64) {
          double d;
          std::memcpy(&d, b.data() + p, 8);
          v = static_cast<float>(d);
        } else if (format == 1 && bits == 8) {
          // 8-bit WAV is unsigned with silence at 128, so 0 maps to -1.0 and 192 to 0.5.
          v = (static_cast<unsigned char>(b[p]) - 128) / 128.0f;
        } else if (format == 1) {
          std::int64_t s = 0;
          for (std::size_t i = 0; i < step; ++i)
            s |= static_cast<std::int64_t>(static_cast<unsigned char>(b[p + i])) << (8 * i);
          // For 16 bits, the bytes 00 80 give 0x8000; shifting by 48 and back makes it -32768, and
          // dividing by 2^15 yields -1.0.
          int shift = 64 - bits;
          s = (s << shift) >> shift;  // sign-extend
          v = static_cast<float>(static_cast<double>(s) / std::pow(2.0, bits - 1));
        } else {
          return std::unexpected("unsupported WAV format " + std::to_string(format));
        }
        wav.samples.push_back(v);
      }
      return wav;
    }
    // Chunks are padded to even length: a 5-byte body is followed by one pad byte that the size
    // does not count.
    at = body + size + (size & 1);
  }
  return std::unexpected("no data chunk");
}

double zero_crossing_frequency(const DecodedWav& wav, double skip_seconds) {
  if (!wav.channels || !wav.sample_rate) return 0;
  std::size_t frames = wav.samples.size() / static_cast<std::size_t>(wav.channels);
  auto skip = static_cast<std::size_t>(skip_seconds * wav.sample_rate);
  if (frames <= 2 * skip + 2) return 0;
  std::size_t first = skip, last = frames - skip;
  int crossings = 0;
  for (std::size_t i = first + 1; i < last; ++i) {
    float a = wav.samples[(i - 1) * static_cast<std::size_t>(wav.channels)];
    float b = wav.samples[i * static_cast<std::size_t>(wav.channels)];
    // Zero counts as positive, so a sample exactly on zero yields one crossing rather than two.
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) ++crossings;
  }
  // There is one fewer interval than samples. Each period crosses zero twice, hence the halving:
  // 704 crossings in 0.8 s are 440 Hz.
  double seconds = static_cast<double>(last - first - 1) / wav.sample_rate;
  return crossings / 2.0 / seconds;
}

}  // namespace melvo::test
