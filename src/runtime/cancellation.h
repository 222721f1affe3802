#pragma once
// CancellationToken: a shared one-way flag. Any holder can cancel, test, wait for it or register a
// callback; callbacks run once, on the cancelling thread (or at once if it is already cancelled),
// and must not block.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace melvo::runtime {

class CancellationToken {
 public:
  // A fresh, uncancelled token with a state of its own.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Blocks until cancelled or the timeout passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    struct State;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `callback` when the token is cancelled, or at once when it already is. Dropping the
  // registration unregisters it; after reset() returns the callback is not running.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  using State = Registration::State;
  std::shared_ptr<State> state_;
};

struct CancellationToken::Registration::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // While callbacks run, a registration being dropped waits here.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
};

}  // namespace melvo::runtime
