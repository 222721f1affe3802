#pragma once
// LevelRecorder: what a listener would hear. Its sink() is a sink description for
// MELVO_AUDIO_SINK that writes every sample the player plays (after the player's own volume) as
// 16-bit mono at 22.05 kHz into a pipe, in real time (the sink waits for each sample's time). A
// thread here reads the pipe and notes when each piece was heard, so a test can ask how loud
// the sound was at its start, whether anything played while it should not, and which tone it was.
// Every pipeline the player builds writes into the same pipe; what a paused player holds back is
// not written.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace melvo::test {

class LevelRecorder {
 public:
  static constexpr int kRate = 22050;

  LevelRecorder();
  ~LevelRecorder();
  LevelRecorder(const LevelRecorder&) = delete;
  LevelRecorder& operator=(const LevelRecorder&) = delete;

  std::string sink() const;

  // Samples heard so far.
  std::size_t samples() const;
  // Blocks until at least `n` samples were heard; false on timeout.
  bool wait_for_samples(std::size_t n, std::chrono::milliseconds timeout) const;
  // Blocks until `quiet` passed with nothing heard; false on timeout.
  bool wait_for_silence(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;

  // The loudest sample from `from` (inclusive) to `to` (exclusive), 0.0 to 1.0.
  double peak(std::size_t from, std::size_t to) const;

  // Pieces of `width` samples from `from` on: their peak level and their tone.
  struct Window {
    std::size_t first = 0;  // sample index
    double peak = 0;
    double frequency = 0;  // from zero crossings; 0 for silence
  };
  std::vector<Window> windows(std::size_t from, std::size_t width) const;

  // The first sample from `from` on whose level reaches `level`; samples() when none does.
  std::size_t first_at_least(std::size_t from, double level) const;

 private:
  void read_loop();

  TempDir dir_;
  std::string fifo_;
  int fd_ = -1;
  bool stopping_ = false;  // guarded by mutex_
  std::thread reader_;

  mutable std::mutex mutex_;  // guards everything below
  std::vector<float> samples_;
  std::chrono::steady_clock::time_point last_heard_;
};

}  // namespace melvo::test
