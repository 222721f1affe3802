#pragma once
// WorkerPool: an elastic pool for command tasks and background work. A task does not wait for a
// free thread while the pool is below its cap: when every worker is busy a new one starts. At the
// cap, or when the system refuses a new thread, the task waits in the queue for the next free
// worker; nothing is dropped and the process goes on. Idle workers above the floor leave after a
// while.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace melvo::runtime {

// Enough for every command the page can have in flight and the player's two long-lived tasks;
// a burst beyond it (thousands of calls against a stalled service) queues instead of asking the
// system for thousands of threads.
inline constexpr std::size_t kMaxWorkerThreads = 64;

class WorkerPool {
 public:
  // Starts a detached thread that runs `body`; false when the system refuses one. A seam for
  // tests; the default uses std::thread.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;

  explicit WorkerPool(std::size_t min_threads = 2,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                      std::size_t max_threads = kMaxWorkerThreads,
                      ThreadStarter start_thread = nullptr);
  ~WorkerPool();  // runs what is queued, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);
  // Blocks until no task is queued or running; false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t threads() const;
  // How many times the system refused a new worker.
  std::size_t failed_starts() const;

 private:
  void worker_main();

  ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;       // work arrived or stopping
  std::condition_variable idle_cv_;  // a task finished or a worker left
  std::deque<std::function<void()>> queue_;
  std::size_t min_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t failed_starts_ = 0;
  bool stopping_ = false;
};

// The process-wide pool for commands and tasks.
WorkerPool& task_pool();

}  // namespace melvo::runtime
