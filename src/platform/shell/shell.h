#pragma once
// Shell: what the host needs of the application shell (window, web view, IPC bridge, main loop).
// The GTK shell drives a real window; the headless shell serves IPC over standard input and output.
// Nothing here includes code of ours from above the platform layer.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace melvo::platform {

class Dialogs;

// One IPC call from the page: its name, its arguments object and the one-shot answer. Answers
// keep their keys in the order they were built (records are written in field order).
using Answer = std::expected<nlohmann::ordered_json, std::string>;
struct Invocation {
  std::string name;
  nlohmann::json args;
  std::function<void(Answer)> reply;
};

// Handed every call whose name is not the shell's own; false when the name is unknown, and the
// shell then rejects the call with "Command <name> not found". Main thread.
using InvokeHandler = std::function<bool(Invocation&)>;

std::string command_not_found(std::string_view name);

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the main loop. Any thread; never blocks.
  virtual void post(std::function<void()> fn) = 0;

  // Sends a host event (such as "player-toast") to the page, if a page is there. Any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Brings the main window back, rebuilding it when it was closed to the tray. Main thread.
  virtual void show_main_window() = 0;

  // Ends the event loop; the process then exits with `code`. Any thread.
  virtual void exit(int code) = 0;

  virtual Dialogs& dialogs() = 0;
};

}  // namespace melvo::platform
