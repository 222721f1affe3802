/*
 * Both clocks block until the deadline or cancellation and return true only for the deadline. The
 * real one waits on a condition variable local to the call; the manual one shares its own among
 * sleepers, advance() and wait_for_sleepers().
 */
#include "runtime/clock.h"

namespace melvo::runtime {

bool RealClock::sleep_until(TimePoint deadline, const CancellationToken& token) {
  if (token.is_cancelled()) return false;
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  // Registered before m is locked, since an already cancelled token runs this at once on this
  // thread. On return the lock goes first, then the registration waits out a running callback that
  // uses these locals.
  auto reg = token.on_cancel([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait_until(lock, deadline, [&] { return woken; });
  return !woken;
}

std::shared_ptr<Clock> real_clock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTimePoint ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::set_wall_now(WallTimePoint wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

bool ManualClock::sleep_until(TimePoint deadline, const CancellationToken& token) {
  auto reg = token.on_cancel([this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline || token.is_cancelled(); });
  --sleepers_;
  cv_.notify_all();
  // Cancellation wins when both hold: now_ at 10, a deadline of 5 and a cancelled token give
  // false.
  return now_ >= deadline && !token.is_cancelled();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTimePoint::duration>(d);
  cv_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

bool sleep_for(Clock& clock, Duration d, const CancellationToken& token) {
  return clock.sleep_until(clock.now() + d, token);
}

}  // namespace melvo::runtime
