#pragma once
// StepClock: virtual time that moves from one sleeper's deadline to the next. Unlike a bare
// manual clock it counts the sleeps that have begun, so a driver never advances twice for one
// sleep (which would skip a poll) and never waits on a sleeper that already woke.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "runtime/clock.h"

namespace melvo::test {

class StepClock final : public runtime::Clock {
 public:
  runtime::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleep_until(runtime::TimePoint deadline, const runtime::CancellationToken& token) override {
    auto reg = token.on_cancel([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++begun_;
    auto it = deadlines_.insert(deadline);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || token.is_cancelled(); });
    deadlines_.erase(it);
    cv_.notify_all();
    return now_ >= deadline && !token.is_cancelled();
  }

  std::uint64_t sleeps_begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }

  // Waits in real time (bounded) until a sleep later than the first `seen` ones is pending.
  bool wait_for_sleep(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return begun_ > seen && !deadlines_.empty(); });
  }

  // Moves to the earliest pending deadline; returns the sleeps begun so far.
  std::uint64_t advance_to_next() {
    std::lock_guard lock(mutex_);
    if (!deadlines_.empty() && *deadlines_.begin() > now_) now_ = *deadlines_.begin();
    cv_.notify_all();
    return begun_;
  }

  runtime::Duration elapsed() const { return now() - runtime::TimePoint{}; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  runtime::TimePoint now_{};
  std::uint64_t begun_ = 0;
  std::multiset<runtime::TimePoint> deadlines_;
};

// Runs `fn` on a thread of its own and moves the clock from deadline to deadline until it
// returns. Fails the test (and returns what `fn` gives when it does end) after `max_steps`
// steps or when nothing happens for five real seconds.
template <class F>
auto run_in_virtual_time(StepClock& clock, F fn, int max_steps = 10000) {
  auto done = std::async(std::launch::async, std::move(fn));
  std::uint64_t seen = 0;
  auto idle_since = std::chrono::steady_clock::now();
  for (int steps = 0; steps < max_steps;) {
    if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return done.get();
    if (clock.wait_for_sleep(seen, std::chrono::milliseconds(5))) {
      seen = clock.advance_to_next();
      ++steps;
      idle_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(5)) {
      break;
    }
  }
  ADD_FAILURE() << "the operation did not finish in virtual time";
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "run_in_virtual_time: operation hangs, aborting\n");
    std::abort();
  }
  return done.get();
}

}  // namespace melvo::test
