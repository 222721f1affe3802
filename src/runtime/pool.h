#pragma once
// WorkerPool: an elastic pool for command tasks and background work. A task never waits for a free
// thread: when every worker is busy a new one starts; idle workers above the floor leave after a while.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace melvo::runtime {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t min_threads = 2,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~WorkerPool();  // runs what is queued, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);
  // Blocks until no task is queued or running; false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t threads() const;

 private:
  void worker_main();

  mutable std::mutex mutex_;
  std::condition_variable cv_;       // work arrived or stopping
  std::condition_variable idle_cv_;  // a task finished or a worker left
  std::deque<std::function<void()>> queue_;
  std::size_t min_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process-wide pool for commands and tasks.
WorkerPool& task_pool();

}  // namespace melvo::runtime
