#pragma once
// Clock: the one source of time for timing rules (polls, retries, fades, autosave), so tests can
// run them in virtual time. The real clock sleeps; the manual clock only moves when a test advances
// it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/cancellation.h"

namespace melvo::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until `deadline` or until `token` is cancelled; true when the deadline was reached.
  virtual bool sleep_until(TimePoint deadline, const CancellationToken& token) = 0;
  // The calendar time, for rules that follow the date (the service's day). Only read, never slept
  // on: the wall clock can jump.
  virtual WallTimePoint wall_now() const { return std::chrono::system_clock::now(); }
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(TimePoint deadline, const CancellationToken& token) override;
};

// The process's real clock.
std::shared_ptr<Clock> real_clock();

class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  bool sleep_until(TimePoint deadline, const CancellationToken& token) override;
  // Starts at 1970-01-01 00:00 UTC unless set; advance() moves it with steady time.
  WallTimePoint wall_now() const override;
  void set_wall_now(WallTimePoint wall);

  // Moves time forward at once, waking every sleeper whose deadline has passed.
  void advance(Duration d);
  // Number of threads currently blocked in sleep_until.
  int sleepers() const;
  // Blocks (in real time, bounded) until at least `n` threads sleep; false on timeout.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  TimePoint now_{};
  WallTimePoint wall_{};  // the wall time at now_
  int sleepers_ = 0;
};

// Sleeps `d` on `clock`; false when `token` was cancelled first.
bool sleep_for(Clock& clock, Duration d, const CancellationToken& token);

}  // namespace melvo::runtime
