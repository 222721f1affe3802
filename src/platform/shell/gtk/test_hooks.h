#pragma once
// TEST ONLY: a control protocol for the end-to-end and memory tests of the real window. It exists
// only when the host starts the shell with test hooks on, which it does only for
// MELVO_TEST_HOOKS=1 in the environment; a normal run never reads standard input.
//
// One JSON object per line on standard input, {"id": <any>, "op": "<name>", ...}; one answer per
// line on standard output, {"id": ..., "ok": true, "value": ...} or {"id": ..., "ok": false,
// "error": "..."}, and events as {"event": "<name>", ...} (window-created, page-loaded,
// navigation-refused, window-destroyed, leftovers-released with heap_kib and library_kib: what
// the host gave back once its window had gone). Operations, all on the main loop:
//   ping                       answers at once
//   window                     the window's state: exists, title, x, y, width, height (physical),
//                              min_width, min_height, minimized, maximized, web_view_visible, uri
//   eval {script}              runs `script` as the body of an async function in the page; the
//                              value is what it returns (promises awaited), as JSON
//   resize {width, height}     asks for a new inner size (logical pixels), as a user drag would
//   move {x, y}                moves the window
//   minimize, restore          iconifies, or shows and unminimises the window
//   close                      the window manager's close request
//   quit                       the host's quit path (as the tray's quit item)
//   screenshot {path}          saves the window as it stands on screen, as PNG
#include <nlohmann/json.hpp>
#include <string>

namespace melvo::platform::gtk {

class GtkShell;

class TestHooks {
 public:
  explicit TestHooks(GtkShell& shell) : shell_(shell) {}
  ~TestHooks();
  // Starts reading standard input on the main loop.
  void start();
  void event(const nlohmann::json& event);

 private:
  void handle(const std::string& line);
  void answer(const nlohmann::json& id, bool ok, const nlohmann::json& value);
  void write_line(const nlohmann::json& message);

  GtkShell& shell_;
  unsigned watch_ = 0;
  std::string pending_;
};

}  // namespace melvo::platform::gtk
