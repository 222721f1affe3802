#pragma once
// The headless shell: no window. IPC calls arrive as one JSON object per line on standard input,
// {"id": <any>, "cmd": "<name>", "args": {...}}, and answers leave as one line each on standard
// output, {"id": ..., "ok": true, "value": ...} or {"id": ..., "ok": false, "error": "..."}, in the
// order they finish; host events as {"event": "<name>", "payload": ...}. It is the door for tests,
// tools and benchmarks. When standard input closes, the shell waits for the calls in flight and
// then runs the stdin-closed handler (the host's quit path).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell.h"

namespace melvo::platform {

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(int in_fd, std::FILE* out);

  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
  void set_stdin_closed_handler(std::function<void()> handler) { on_stdin_closed_ = std::move(handler); }
  void set_show_window_handler(std::function<void()> handler) { on_show_ = std::move(handler); }

  // Runs the main loop on the calling thread until exit(); returns the exit code.
  int run();

  void post(std::function<void()> fn) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_main_window() override;
  void exit(int code) override;
  Dialogs& dialogs() override { return dialogs_; }

 private:
  void read_input();
  void handle_line(const std::string& line);
  void write_line(const nlohmann::ordered_json& message);
  void finish_call();

  int in_fd_;
  std::FILE* out_;
  InvokeHandler invoke_;
  std::function<void()> on_stdin_closed_;
  std::function<void()> on_show_;
  NullDialogs dialogs_;

  std::mutex out_mutex_;

  // Main-loop queue and exit state.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  int exit_code_ = 0;

  // Calls answered or not yet, for the wait at end of input.
  std::mutex calls_mutex_;
  std::condition_variable calls_cv_;
  int calls_in_flight_ = 0;
};

}  // namespace melvo::platform
