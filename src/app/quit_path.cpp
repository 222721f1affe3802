/*
 * Runs the shutdown sequence once and turns termination signals into a request for it. The
 * quitting flag, the done flag and the kept player tasks share one mutex, which is released during
 * the slow steps so that other threads can still ask whether the quit has begun or hand over their
 * tasks.
 */
#include "app/quit_path.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "player/coordinator.h"
#include "storage/maintenance.h"

namespace melvo::app {

namespace {

std::mutex g_mutex;  // guards everything below
std::optional<PlayerTasks> g_tasks;
bool g_quitting = false;
bool g_done = false;
std::condition_variable g_done_cv;

// Filled before the watcher thread and the handlers exist, so both read it without the lock.
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  // Async-signal-safe: one write; the watcher thread does the rest.
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

bool quit_begun() {
  std::lock_guard lock(g_mutex);
  return g_quitting;
}

void keep_player_tasks(PlayerTasks tasks) {
  bool stop_now;
  {
    std::lock_guard lock(g_mutex);
    // Flag and tasks change under one lock, so tasks arriving around the start of a quit are seen
    // here, by prepare_quit, or by both; stop may then be called twice.
    stop_now = g_quitting;
    g_tasks = tasks;
  }
  if (stop_now) tasks.stop();
}

void prepare_quit(AppState& state) {
  {
    std::unique_lock lock(g_mutex);
    if (g_quitting) {
      // A later caller waits at most twice kQuitWait, 10 seconds, and then returns even if the
      // first has not finished.
      g_done_cv.wait_for(lock, kQuitWait * 2, [] { return g_done; });
      return;
    }
    g_quitting = true;
  }
  // One deadline covers both waits: if the player takes 3 seconds to go idle, the tasks get about
  // 2.
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  if (state.player) state.player->shut_down();
  std::optional<PlayerTasks> tasks;
  {
    std::lock_guard lock(g_mutex);
    tasks = g_tasks;
  }
  if (tasks) tasks->stop();
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  bool idle = !state.player || state.player->wait_idle(left());
  if (tasks && !tasks->wait_stopped(left())) idle = false;
  if (!idle)
    log::warn("退出时播放器仍有任务未结束，已等待 " + std::to_string(kQuitWait.count()) + " 秒");
  if (state.player) state.player->save_snapshot();
  if (state.db) storage::refresh_moved_copy(*state.db);
  {
    std::lock_guard lock(g_mutex);
    g_done = true;
  }
  g_done_cv.notify_all();
}

void watch_quit_signals(std::function<void()> quit) {
  // The pipe must exist before the handlers are installed; if it fails, the signals keep their
  // present action.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    log::warn("无法监听退出信号: " + std::to_string(errno));
    return;
  }
  std::thread([quit = std::move(quit)] {
    char byte;
    ssize_t n;
    do {
      n = ::read(g_signal_pipe[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) quit();
  }).detach();
  struct sigaction action {};
  action.sa_handler = &on_quit_signal;
  sigemptyset(&action.sa_mask);
  // Once only: a second signal finds the default action again and ends the process.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace melvo::app
