/*
 * Turns lines of JSON on standard input into calls on the shell's main window, and writes JSON
 * lines back on standard output. start() puts a watch on the GLib main loop; its callback gathers
 * bytes in pending_, cuts off whole lines and hands them to handle(), which replies through
 * answer(). Events share the same writer. Requests are taken in arrival order, but a script's
 * answer may come after those of later requests, so the id is what pairs them.
 */
#include "platform/shell/gtk/test_hooks.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>

#include "platform/shell/gtk/gtk_shell.h"

namespace melvo::platform::gtk {

using nlohmann::json;

// The callback holds a bare pointer to this object, so a live watch must go with it; watch_ is 0
// once the callback has removed itself.
TestHooks::~TestHooks() {
  if (watch_) g_source_remove(watch_);
}

void TestHooks::start() {
  GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
  watch_ = g_io_add_watch(
      channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<TestHooks*>(data);
        char buf[65536];
        // Read straight from the descriptor, once per wake-up: bytes beyond the buffer stay in the
        // kernel, so the watch fires again for them.
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
        if (n <= 0) {
          self->watch_ = 0;
          return G_SOURCE_REMOVE;  // input closed: the program runs on without hooks
        }
        self->pending_.append(buf, static_cast<std::size_t>(n));
        // A read may end mid-line: after {"op":"ping"}, a newline and {"op":"wi, ping is handled
        // and the rest waits for its newline.
        for (std::size_t nl; (nl = self->pending_.find('\n')) != std::string::npos;) {
          std::string line = self->pending_.substr(0, nl);
          self->pending_.erase(0, nl + 1);
          // An op of 5 makes value() throw a type error, which must not unwind through GLib's C
          // frames.
          try {
            self->handle(line);
          } catch (const std::exception& e) {
            self->answer(nullptr, false, std::string("bad request: ") + e.what());
          }
        }
        return G_SOURCE_CONTINUE;
      },
      this);
  g_io_channel_unref(channel);
}

void TestHooks::event(const json& event) {
  write_line(event);
}

void TestHooks::answer(const json& id, bool ok, const json& value) {
  write_line(ok ? json{{"id", id}, {"ok", true}, {"value", value}}
                : json{{"id", id}, {"ok", false}, {"error", value}});
}

void TestHooks::write_line(const json& message) {
  // Invalid UTF-8 is replaced, since dump() would otherwise throw; newlines inside strings are
  // escaped, so a message stays on one line.
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  // A pipe may take only part of the text; a failed write drops the rest.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void TestHooks::handle(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    answer(nullptr, false, "not a JSON object");
    return;
  }
  json id = request.value("id", json(nullptr));
  std::string op = request.value("op", std::string());
  WebWindow* window = shell_.main_window();
  auto need_window = [&]() {
    if (!window) answer(id, false, "no window");
    return window != nullptr;
  };

  if (op == "ping") {
    answer(id, true, "pong");
  } else if (op == "window") {
    json state{{"exists", window != nullptr}};
    if (window) {
      auto pos = window->outer_position();
      auto size = window->inner_size();
      state["title"] = window->title();
      state["x"] = pos ? pos->first : 0;
      state["y"] = pos ? pos->second : 0;
      state["width"] = size ? size->first : 0;
      state["height"] = size ? size->second : 0;
      // The configured minimum is in logical pixels, the sizes above in physical ones: 400 at
      // scale 2 reports 800.
      state["min_width"] = shell_.options_.window.min_width * window->scale();
      state["min_height"] = shell_.options_.window.min_height * window->scale();
      state["minimized"] = window->is_minimized();
      state["maximized"] = window->is_maximized();
      state["web_view_visible"] = window->web_view_visible();
      state["uri"] = window->uri();
    }
    answer(id, true, state);
  } else if (op == "eval") {
    if (!need_window()) return;
    // The script usually finishes after this call returns, so id is captured by copy. Text that
    // does not parse as JSON is answered as a string.
    window->run_script(request.value("script", std::string()),
                       [this, id](bool ok, const std::string& text) {
                         if (!ok) return answer(id, false, text);
                         json value = json::parse(text, nullptr, false);
                         answer(id, true, value.is_discarded() ? json(text) : value);
                       });
  } else if (op == "resize") {
    if (!need_window()) return;
    int s = window->scale();
    // set_inner_size() divides by the scale again: 800 at scale 2 goes in as 1600 and reaches GTK
    // as 800.
    window->set_inner_size(request.value("width", 0) * s, request.value("height", 0) * s);
    answer(id, true, nullptr);
  } else if (op == "move") {
    if (!need_window()) return;
    int s = window->scale();
    window->set_outer_position(request.value("x", 0) * s, request.value("y", 0) * s);
    answer(id, true, nullptr);
  } else if (op == "minimize") {
    if (!need_window()) return;
    window->minimize();
    answer(id, true, nullptr);
  } else if (op == "restore") {
    if (!need_window()) return;
    window->present();
    answer(id, true, nullptr);
  } else if (op == "close") {
    if (!need_window()) return;
    if (shell_.window_handlers_.close_requested) shell_.window_handlers_.close_requested();
    answer(id, true, nullptr);
  } else if (op == "quit") {
    if (shell_.on_quit_) shell_.on_quit_();
    answer(id, true, nullptr);
  } else if (op == "screenshot") {
    if (!need_window()) return;
    std::string error;
    // Fails with an error text while the window is not mapped, as the pixels come from the screen.
    if (window->save_screenshot(request.value("path", std::string()), error))
      answer(id, true, nullptr);
    else
      answer(id, false, error);
  } else {
    answer(id, false, "unknown op: " + op);
  }
}

}  // namespace melvo::platform::gtk
