#include "runtime/pool.h"

#include <exception>
#include <thread>

namespace melvo::runtime {

namespace {

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception&) {
    return false;  // EAGAIN from a process or memory limit, or no memory for the thread's state
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t min_threads, std::chrono::milliseconds idle_timeout,
                       std::size_t max_threads, ThreadStarter start_thread)
    : start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_detached)),
      min_threads_(min_threads),
      idle_timeout_(idle_timeout),
      max_threads_(max_threads == 0 ? 1 : max_threads) {}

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
  // At the cap the task waits for a worker to come free.
  if (threads_ >= max_threads_) return;
  ++threads_;
  if (!start_thread_([this] { worker_main(); })) {
    // The task stays queued: a running worker takes it when free, and the next spawn asks the
    // system again. With no worker at all it waits for that next spawn.
    --threads_;
    ++failed_starts_;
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

std::size_t WorkerPool::failed_starts() const {
  std::lock_guard lock(mutex_);
  return failed_starts_;
}

WorkerPool& task_pool() {
  // Never destroyed: tasks may still run while the process exits.
  static auto* pool = new WorkerPool(2);
  return *pool;
}

}  // namespace melvo::runtime
