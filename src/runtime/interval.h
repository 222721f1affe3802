#pragma once
// Interval: ticks every `period` on a clock. The first tick is immediate; ticks that were missed
// (the holder was busy) fire back to back until it has caught up.
#include "runtime/clock.h"

namespace melvo::runtime {

class Interval {
 public:
  Interval(Clock& clock, Duration period) : clock_(clock), period_(period) {}

  // Waits for the next tick; false when `token` was cancelled first.
  bool tick(const CancellationToken& token) {
    if (!started_) {
      started_ = true;
      next_ = clock_.now() + period_;
      return !token.is_cancelled();
    }
    auto due = next_;
    next_ += period_;
    if (clock_.now() >= due) return !token.is_cancelled();
    return clock_.sleep_until(due, token);
  }

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_{};
  bool started_ = false;
};

}  // namespace melvo::runtime
