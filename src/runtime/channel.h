#pragma once
// Channel<T>: unbounded multi-producer queue. send never blocks; receive blocks until a value comes,
// the channel closes or the token is cancelled. A Notifier lets one waiter watch several channels.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/cancellation.h"

namespace melvo::runtime {

// Woken by every send into the channels it watches.
class Notifier {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until the count moves past `seen` or the token is cancelled.
  void wait_past(std::uint64_t seen, const CancellationToken& token) {
    auto reg = token.on_cancel([this] { notify(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

template <class T>
class Channel {
 public:
  void send(T value) {
    std::vector<std::shared_ptr<Notifier>> watchers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(value));
      cv_.notify_one();
      watchers = watchers_;
    }
    for (auto& w : watchers) w->notify();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  // Blocks until a value arrives; nothing when the channel is closed and empty or `token` is cancelled.
  std::optional<T> receive(const CancellationToken& token) {
    auto reg = token.on_cancel([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || token.is_cancelled(); });
    if (queue_.empty() || token.is_cancelled()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  void close() {
    std::vector<std::shared_ptr<Notifier>> watchers;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
      watchers = watchers_;
    }
    for (auto& w : watchers) w->notify();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void watch(std::shared_ptr<Notifier> n) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(n));
  }
  void unwatch(const std::shared_ptr<Notifier>& n) {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, n);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Notifier>> watchers_;
};

}  // namespace melvo::runtime
