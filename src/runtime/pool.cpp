#include "runtime/pool.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace melvo::runtime {

WorkerPool::WorkerPool(std::size_t min_threads, std::chrono::milliseconds idle_timeout)
    : min_threads_(min_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  idle_cv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread(&WorkerPool::worker_main, this).detach();
  } catch (const std::system_error& e) {
    // Not being able to start a thread breaks every command; nothing sensible can go on.
    std::fprintf(stderr, "worker pool: cannot start a thread: %s\n", e.what());
    std::abort();
  }
}

void WorkerPool::worker_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running_;
      idle_cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke && threads_ > min_threads_) break;
  }
  --threads_;
  idle_cv_.notify_all();
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

WorkerPool& task_pool() {
  // Never destroyed: tasks may still run while the process exits.
  static auto* pool = new WorkerPool(2);
  return *pool;
}

}  // namespace melvo::runtime
