/*
 * Collects the player's output from a named pipe and answers questions about it by sample index. A
 * reader thread decodes bytes and appends them to one list that never shrinks, so an index taken
 * from samples() stays valid as a mark for later peak, windows and first_at_least calls. The
 * thread and the queries share the list and the time of the last data under one mutex. The waiting
 * calls poll that state with short sleeps and do not hold the lock while they sleep.
 */
#include "support/level_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace melvo::test {

// The path is built from dir_, which is declared before fifo_ and so already exists here.
LevelRecorder::LevelRecorder() : fifo_((dir_ / "heard.pcm").string()) {
  if (::mkfifo(fifo_.c_str(), 0600) != 0)
    throw std::runtime_error(std::string("level recorder: mkfifo: ") + std::strerror(errno));
  // Read and write: the pipe never reads as ended while no pipeline has it open, and a sink that
  // opens it never waits for a reader.
  fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0)
    throw std::runtime_error(std::string("level recorder: open: ") + std::strerror(errno));
  // Set before the thread starts, so no lock is needed, and silence is counted from construction
  // when nothing is ever played.
  last_heard_ = std::chrono::steady_clock::now();
  reader_ = std::thread([this] { read_loop(); });
}

LevelRecorder::~LevelRecorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The join comes before the close, so the thread never polls a closed descriptor. It notices the
  // flag within about one 20 ms poll.
  reader_.join();
  ::close(fd_);
}

std::string LevelRecorder::sink() const {
  // The pipe carries no header, so the caps here must agree with how read_loop decodes: two bytes
  // per sample, low byte first, one channel. Unbuffered writes keep the arrival times close to the
  // playing times.
  return "audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=" +
         std::to_string(kRate) + " ! filesink sync=true buffer-mode=2 location=" + fifo_;
}

void LevelRecorder::read_loop() {
  std::vector<unsigned char> buf(1 << 16);
  std::vector<unsigned char> carry;  // an odd byte left by a pipeline torn down mid-write
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) continue;
    // Five bytes in hand make two whole samples. Four bytes are used and the fifth waits for the
    // next read, so the samples after it stay aligned.
    carry.insert(carry.end(), buf.begin(), buf.begin() + n);
    std::size_t whole = carry.size() / 2;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < whole; ++i) {
      // The bytes 00 80 become -32768 and then -1.0, while the largest positive value, 32767, ends
      // just below 1.0.
      auto v = static_cast<std::int16_t>(carry[2 * i] | (carry[2 * i + 1] << 8));
      samples_.push_back(static_cast<float>(v) / 32768.0f);
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole * 2));
    last_heard_ = std::chrono::steady_clock::now();
  }
}

std::size_t LevelRecorder::samples() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

bool LevelRecorder::wait_for_samples(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // samples() takes the lock itself, so it must not be held here. The count is checked before the
  // deadline, so a zero timeout still succeeds when enough has arrived.
  while (samples() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Silence here means that no data arrived. A player that writes samples of value zero still counts
// as heard; use peak to judge loudness.
bool LevelRecorder::wait_for_silence(std::chrono::milliseconds quiet,
                                     std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (now - last_heard_ >= quiet) return true;
    }
    if (now > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double LevelRecorder::peak(std::size_t from, std::size_t to) const {
  std::lock_guard lock(mutex_);
  // An end past the data is cut back, and an empty range gives 0.
  to = std::min(to, samples_.size());
  double top = 0;
  for (std::size_t i = from; i < to; ++i) top = std::max(top, std::fabs(double(samples_[i])));
  return top;
}

std::vector<LevelRecorder::Window> LevelRecorder::windows(std::size_t from,
                                                          std::size_t width) const {
  std::lock_guard lock(mutex_);
  std::vector<Window> out;
  // Only full windows are returned, so a shorter tail is left out. The width must be above zero,
  // because the start advances by it.
  for (std::size_t start = from; start + width <= samples_.size(); start += width) {
    Window w;
    w.first = start;
    int crossings = 0;
    for (std::size_t i = start; i < start + width; ++i) {
      w.peak = std::max(w.peak, std::fabs(double(samples_[i])));
      if (i > start && (samples_[i - 1] < 0) != (samples_[i] < 0)) ++crossings;
    }
    // A tone crosses zero twice per cycle: 88 crossings in 2205 samples give 44 * 22050 / 2205 =
    // 440 Hz. Quieter windows keep 0, so faint noise is not reported as a tone.
    if (w.peak > 0.002) w.frequency = crossings / 2.0 * kRate / static_cast<double>(width);
    out.push_back(w);
  }
  return out;
}

std::size_t LevelRecorder::first_at_least(std::size_t from, double level) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < samples_.size(); ++i)
    if (std::fabs(double(samples_[i])) >= level) return i;
  // Reads the size directly, because samples() would lock the mutex this thread already holds.
  return samples_.size();
}

}  // namespace melvo::test
