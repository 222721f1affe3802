#include "platform/shell/desktop/desktop_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "platform/dialogs/dialogs.h"
#include "platform/shell/desktop/code_pages.h"
#include "platform/shell/desktop/helper_process.h"
#include "util/json_parse.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4; older kernels refuse it and nothing is paged out
#endif

namespace melvo::platform::desktop {

using nlohmann::json;
using window_link::decode;
using window_link::encode;

namespace {

// How long the host waits for a new window's process to stand (start, toolkit, web view). The
// first start on a loaded machine can take seconds; a process that never says so is ended.
constexpr std::chrono::milliseconds kWindowStartBound{30000};
// How long a window asked to go may take before its process is ended by force.
constexpr guint kLeaveBoundS = 10;

// Runs `fn` on the default main context. Safe from any thread; never runs it inline.
void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// {"ok":true,"value":...} or {"ok":false,"error":"..."}, the value's keys in the order built.
std::string reply_text(const Answer& result) {
  nlohmann::ordered_json reply;
  reply["ok"] = result.has_value();
  if (result)
    reply["value"] = *result;
  else
    reply["error"] = result.error();
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---- the folder picker, shown by the window's process ------------------------------------------

class RemoteDialogs final : public Dialogs {
 public:
  explicit RemoteDialogs(DesktopShell& shell) : shell_(shell) {}
  // Answers every picker still open with "cancelled", so no worker waits past the end.
  ~RemoteDialogs() override {
    finish_all([](std::uint64_t) { return true; });
  }

  // Worker threads only: the picker is shown by the window's process while the caller waits.
  std::optional<std::filesystem::path> pick_folder() override {
    // On the main loop the wait below could never end.
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto result = answer->get_future();
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      id = next_id_++;
      open_[id] = {answer, 0};
    }
    shell_.post([this, id] {
      RemoteWindow* w = shell_.main_window();
      if (!w) return finish(id, std::nullopt);
      {
        std::lock_guard lock(mutex_);
        auto it = open_.find(id);
        if (it == open_.end()) return;
        it->second.window = w->id_;
      }
      w->channel_->send(encode({{"t", "pick-folder"}, {"id", id}}));
    });
    return result.get();
  }

  // Any thread; starts the desktop's handler and does not wait for it.
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec);
    if (ec) return std::unexpected("open folder: " + ec.message());
    std::string uri = file_uri(absolute);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return std::unexpected("open folder: " + text);
    }
    return {};
  }

  // The window's answer. Main thread.
  void picked(const json& message) {
    std::optional<std::filesystem::path> folder;
    if (auto path = message.find("path"); path != message.end() && path->is_string())
      if (auto bytes = window_link::from_hex(path->get<std::string>()); bytes && !bytes->empty())
        folder = std::filesystem::path(*bytes);
    finish(message.value("id", std::uint64_t{0}), std::move(folder));
  }

  // A window's process ended: its pickers went with it.
  void window_ended(std::uint64_t window) {
    finish_all([window](std::uint64_t w) { return w == window; });
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    finish_all([](std::uint64_t) { return true; });
  }

 private:
  struct Open {
    std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> answer;
    std::uint64_t window = 0;
  };

  void finish(std::uint64_t id, std::optional<std::filesystem::path> folder) {
    std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> answer;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(id);
      if (it == open_.end()) return;
      answer = std::move(it->second.answer);
      open_.erase(it);
    }
    answer->set_value(std::move(folder));
  }

  template <class Which>
  void finish_all(Which which) {
    std::vector<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>> left;
    {
      std::lock_guard lock(mutex_);
      for (auto it = open_.begin(); it != open_.end();) {
        if (which(it->second.window)) {
          left.push_back(std::move(it->second.answer));
          it = open_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& answer : left) answer->set_value(std::nullopt);
  }

  DesktopShell& shell_;
  std::mutex mutex_;  // guards what follows
  std::map<std::uint64_t, Open> open_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

// ---- the popup tray menu, drawn by a process of ours
// ---------------------------------------------

class HelperTrayMenu final : public tray_menu::TrayMenu {
 public:
  explicit HelperTrayMenu(DesktopShell& shell) : shell_(shell) {}
  ~HelperTrayMenu() override {
    if (helper_pid_) ::kill(helper_pid_, SIGTERM);
  }

  void open(const tray_menu::TrayMenuRequest& request, tray_menu::Anchor anchor,
            std::function<void(std::string id)> chosen) override {
    if (open_) return;  // one at a time: a second request is dropped
    std::string message = encode(window_link::menu_message(request, anchor));
    if (RemoteWindow* w = shell_.main_window()) {
      // The window's process has the toolkit loaded already: the menu shows at once.
      open_ = true;
      owner_ = w->id_;
      chosen_ = std::move(chosen);
      w->channel_->send(message);
      return;
    }
    // No window: a process of its own that shows the menu and ends with it.
    auto helper = start_helper(window_link::kMenuProgram, [this](int) {
      helper_pid_ = 0;
      if (open_ && owner_ == 0) finish(std::nullopt);
    });
    if (!helper) return;
    open_ = true;
    owner_ = 0;
    chosen_ = std::move(chosen);
    helper_pid_ = helper->pid;
    helper_ = std::move(helper->channel);
    helper_->send(message);
    helper_->start(
        [this](std::string line) {
          if (auto m = decode(line); m && (*m)["t"] == "menu-closed") closed(0, *m);
        },
        [this] {
          if (open_ && owner_ == 0) finish(std::nullopt);
        });
  }

  // The menu closed in process `owner` (0: the menu's own), with "id" when an item was chosen.
  void closed(std::uint64_t owner, const json& message) {
    if (!open_ || owner_ != owner) return;
    std::optional<std::string> id;
    if (auto it = message.find("id"); it != message.end() && it->is_string())
      id = it->get<std::string>();
    finish(std::move(id));
  }

  void window_ended(std::uint64_t window) {
    if (open_ && owner_ == window) finish(std::nullopt);
  }

 private:
  void finish(std::optional<std::string> id) {
    open_ = false;
    auto chosen = std::move(chosen_);
    chosen_ = nullptr;
    // Not here: this may run inside the channel's own handler.
    if (helper_) post_to_main([gone = std::shared_ptr(std::move(helper_))] {});
    if (id && chosen) chosen(*id);
  }

  DesktopShell& shell_;
  bool open_ = false;
  std::uint64_t owner_ = 0;
  std::function<void(std::string)> chosen_;
  std::unique_ptr<window_link::LineChannel> helper_;
  pid_t helper_pid_ = 0;
};

// ---- the test hooks: standard input and output of the host -------------------------------------

class HostTestHooks {
 public:
  explicit HostTestHooks(DesktopShell& shell) : shell_(shell) {}
  ~HostTestHooks() {
    if (watch_) g_source_remove(watch_);
  }

  void start() {
    watch_ = g_unix_fd_add(
        STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* self = static_cast<HostTestHooks*>(data);
          char buf[65536];
          ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
          if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
          if (n <= 0) {
            self->watch_ = 0;
            return G_SOURCE_REMOVE;  // input closed: the program runs on without hooks
          }
          self->pending_.append(buf, static_cast<std::size_t>(n));
          for (std::size_t nl; (nl = self->pending_.find('\n')) != std::string::npos;) {
            std::string line = self->pending_.substr(0, nl);
            self->pending_.erase(0, nl + 1);
            try {
              self->handle(line);
            } catch (const std::exception& e) {
              self->answer(nullptr, false, std::string("bad request: ") + e.what());
            }
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  void event(const json& event) { write_line(event); }

  // The window's answer to a request it was handed.
  void window_answered(const json& message) {
    auto it = forwarded_.find(message.value("ref", std::uint64_t{0}));
    if (it == forwarded_.end()) return;
    json id = it->second.id;
    forwarded_.erase(it);
    json reply = message.value("reply", json::object());
    if (reply.value("ok", false))
      answer(id, true, reply.value("value", json()));
    else
      answer(id, false, reply.value("error", json("failed")));
  }

  // Requests the window had not answered when its process ended.
  void window_ended(std::uint64_t window) {
    for (auto it = forwarded_.begin(); it != forwarded_.end();) {
      if (it->second.window != window) {
        ++it;
        continue;
      }
      answer(it->second.id, false, "no window");
      it = forwarded_.erase(it);
    }
  }

 private:
  struct Forwarded {
    json id;
    std::uint64_t window = 0;
  };

  void handle(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      answer(nullptr, false, "not a JSON object");
      return;
    }
    json id = request.value("id", json(nullptr));
    std::string op = request.value("op", std::string());
    RemoteWindow* window = shell_.main_window();
    if (op == "ping") {
      answer(id, true, "pong");
    } else if (op == "quit") {
      if (shell_.on_quit_) shell_.on_quit_();
      answer(id, true, nullptr);
    } else if (op == "close") {
      // The window manager's close request, which the host's rules decide on.
      if (!window) return answer(id, false, "no window");
      if (shell_.window_handlers_.close_requested) shell_.window_handlers_.close_requested();
      answer(id, true, nullptr);
    } else if (!window) {
      if (op == "window")
        answer(id, true, json{{"exists", false}});
      else
        answer(id, false, "no window");
    } else {
      // Everything else is about the window itself, which its process answers.
      std::uint64_t ref = next_ref_++;
      forwarded_[ref] = {id, window->id_};
      request.erase("id");
      window->channel_->send(encode({{"t", "hook"}, {"ref", ref}, {"request", request}}));
    }
  }

  void answer(const json& id, bool ok, const json& value) {
    write_line(ok ? json{{"id", id}, {"ok", true}, {"value", value}}
                  : json{{"id", id}, {"ok", false}, {"error", value}});
  }

  void write_line(const json& message) {
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  DesktopShell& shell_;
  unsigned watch_ = 0;
  std::string pending_;
  std::map<std::uint64_t, Forwarded> forwarded_;
  std::uint64_t next_ref_ = 1;
};

// ---- the window
// ----------------------------------------------------------------------------------

std::optional<std::pair<int, int>> RemoteWindow::outer_position() const {
  if (!alive_) return std::nullopt;
  return std::pair{state_.x, state_.y};
}

std::optional<std::pair<int, int>> RemoteWindow::inner_size() const {
  if (!alive_) return std::nullopt;
  return std::pair{state_.width, state_.height};
}

std::vector<window_link::MonitorAreas> RemoteWindow::monitors() const {
  return state_.monitors;
}

void RemoteWindow::act(const std::string& op, json args) {
  if (!alive_) return;
  args["t"] = "do";
  args["op"] = op;
  args["seq"] = ++sent_;
  channel_->send(encode(args));
}

void RemoteWindow::refresh(std::chrono::milliseconds bound) {
  if (!alive_) return;
  act("report");
  std::uint64_t wanted = sent_;
  auto deadline = std::chrono::steady_clock::now() + bound;
  // Only this window's lines are read meanwhile, in order, and handled as the loop would.
  while (alive_ && done_ < wanted && channel_->is_open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = channel_->read_line(left);
    if (!line) break;
    auto message = decode(*line);
    if (!message) continue;
    try {
      on_message(*message);
    } catch (const json::exception&) {
      // A message that does not fit is dropped.
    }
  }
}

void RemoteWindow::set_inner_size(int width, int height) {
  if (!alive_) return;
  state_.width = width;
  state_.height = height;
  act("set_inner_size", {{"width", width}, {"height", height}});
}

void RemoteWindow::set_outer_position(int x, int y) {
  if (!alive_) return;
  state_.x = x;
  state_.y = y;
  act("set_outer_position", {{"x", x}, {"y", y}});
}

void RemoteWindow::center() {
  act("center");
}

void RemoteWindow::maximize() {
  if (alive_) state_.maximized = true;
  act("maximize");
}

void RemoteWindow::minimize() {
  if (alive_) state_.minimized = true;
  act("minimize");
}

void RemoteWindow::set_dark(bool dark) {
  act("set_dark", {{"dark", dark}});
}

void RemoteWindow::hide_web_view() {
  if (alive_) state_.web_view_visible = false;
  act("hide_web_view");
}

void RemoteWindow::show_web_view() {
  if (alive_) state_.web_view_visible = true;
  act("show_web_view");
}

void RemoteWindow::present() {
  if (alive_) state_.minimized = false;
  act("present");
}

void RemoteWindow::hide() {
  if (alive_) state_.visible = false;
  act("hide");
}

void RemoteWindow::destroy() {
  if (!alive_) return;
  act("destroy");
  alive_ = false;
  // A window that does not go on its own is ended: the user asked for it to go.
  kill_timer_ = g_timeout_add_seconds(
      kLeaveBoundS,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<RemoteWindow*>(data);
        self->kill_timer_ = 0;
        ::kill(self->pid_, SIGKILL);
        return G_SOURCE_REMOVE;
      },
      this);
}

void RemoteWindow::on_message(const json& message) {
  shell_.on_window_message(*this, message);
}

// ---- the shell
// -----------------------------------------------------------------------------------

std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(
    ShellOptions options) {
  g_set_prgname("melvo");
  if (!std::filesystem::exists(helper_path(window_link::kWindowProgram)))
    return std::unexpected("the window program is missing: " +
                           helper_path(window_link::kWindowProgram));
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(options)));
}

DesktopShell::DesktopShell(ShellOptions options) : options_(std::move(options)) {
  dialogs_ = std::make_unique<RemoteDialogs>(*this);
  menu_ = std::make_unique<HelperTrayMenu>(*this);
#ifdef MELVO_TEST_HOOKS
  if (options_.test_hooks) hooks_ = std::make_unique<HostTestHooks>(*this);
#endif
}

DesktopShell::~DesktopShell() {
  if (leftovers_timer_) g_source_remove(leftovers_timer_);
  for (auto* w : {window_.get()})
    if (w && w->kill_timer_) g_source_remove(w->kill_timer_);
  for (auto& w : leaving_)
    if (w->kill_timer_) g_source_remove(w->kill_timer_);
  dialogs_->close();
  if (loop_) g_main_loop_unref(loop_);
}

Dialogs& DesktopShell::dialogs() {
  return *dialogs_;
}

tray_menu::TrayMenu& DesktopShell::tray_menu() {
  return *menu_;
}

RemoteWindow* DesktopShell::create_main_window() {
  if (main_window()) return window_.get();
  code_pages::read_ahead();
  if (window_) leaving_.push_back(std::move(window_));
  std::uint64_t id = next_window_++;
  auto helper = start_helper(window_link::kWindowProgram,
                             [this, id](int status) { on_window_ended(id, status); });
  if (!helper) return nullptr;
  std::unique_ptr<RemoteWindow> window(new RemoteWindow(*this));
  window->id_ = id;
  window->pid_ = helper->pid;
  window->channel_ = std::move(helper->channel);
  window_link::WindowSpec spec = options_.window;
  spec.test_hooks = hooks_ != nullptr;
  window->channel_->send(encode(to_json(spec)));
  // The window rules ask about the new window at once (its screens, for the saved place): wait
  // until its process has built it and said how it stands.
  std::optional<json> hello;
  if (auto line = window->channel_->read_line(kWindowStartBound)) hello = decode(*line);
  if (!hello || (*hello)["t"] != "hello") {
    ::kill(window->pid_, SIGKILL);  // reaped by its exit watch
    window->alive_ = false;
    leaving_.push_back(std::move(window));
    return nullptr;
  }
  window->state_ = window_link::window_state(hello->value("state", json()));
  RemoteWindow* w = window.get();
  window->channel_->start(
      [this, w](std::string line) {
        auto message = decode(line);
        if (!message) return;
        try {
          w->on_message(*message);
        } catch (const json::exception&) {
          // A message that does not fit is dropped.
        }
      },
      [] {
        // The process's exit follows; it ends the window.
      });
  window_ = std::move(window);
  hook_event({{"event", "window-created"}});
  return window_.get();
}

void DesktopShell::on_window_message(RemoteWindow& w, const json& message) {
  std::string kind = message["t"].get<std::string>();
  bool current = window_.get() == &w && w.alive();
  if (kind == "state") {
    // A state sent before the window applied our last operation is already out of date.
    std::uint64_t done = message.value("done", std::uint64_t{0});
    if (done < w.sent_) return;
    w.done_ = done;
    w.state_ = window_link::window_state(message.value("state", json()));
    if (current && window_handlers_.state_changed) window_handlers_.state_changed();
  } else if (kind == "close-requested") {
    if (current && window_handlers_.close_requested) window_handlers_.close_requested();
  } else if (kind == "event") {
    hook_event(message.value("event", json::object()));
  } else if (kind == "invoke") {
    on_invoke(w, message);
  } else if (kind == "picked") {
    dialogs_->picked(message);
  } else if (kind == "menu-closed") {
    menu_->closed(w.id_, message);
  } else if (kind == "hook-answer") {
    if (hooks_) hooks_->window_answered(message);
  }
}

void DesktopShell::on_invoke(RemoteWindow& w, const json& message) {
  std::uint64_t call = message.value("call", std::uint64_t{0});
  std::uint64_t id = w.id_;
  auto send = [this, id, call](std::string text) {
    post_to_main([this, id, call, text = std::move(text)] {
      // A window gone or going meanwhile drops the answer with its page.
      if (window_ && window_->id_ == id && window_->alive())
        window_->channel_->send(encode({{"t", "answer"}, {"call", call}, {"text", text}}));
    });
  };
  auto args = util::parse_json_bounded(message.value("args", std::string("{}")));
  if (!args) {
    send(reply_text(std::unexpected("invalid message: " + args.error())));
    return;
  }
  Invocation invocation{message.value("cmd", std::string()), std::move(*args),
                        // Any thread.
                        [send](Answer result) { send(reply_text(result)); }};
  std::string name = invocation.name;
  if (!invoke_ || !invoke_(invocation)) invocation.reply(std::unexpected(command_not_found(name)));
}

void DesktopShell::on_window_ended(std::uint64_t id, int status) {
  std::unique_ptr<RemoteWindow> gone;
  if (window_ && window_->id_ == id) {
    gone = std::move(window_);
  } else {
    for (auto it = leaving_.begin(); it != leaving_.end(); ++it) {
      if ((*it)->id_ != id) continue;
      gone = std::move(*it);
      leaving_.erase(it);
      break;
    }
  }
  if (!gone) return;
  if (gone->kill_timer_) g_source_remove(gone->kill_timer_);
  bool asked = !gone->alive_;
  (void)status;
  dialogs_->window_ended(id);
  menu_->window_ended(id);
  if (hooks_) hooks_->window_ended(id);
  // Released later: this may run while its channel is still delivering.
  post_to_main([keep = std::shared_ptr(std::move(gone))] {});
  if (window_handlers_.destroyed) window_handlers_.destroyed(asked);
  hook_event({{"event", "window-destroyed"}});
  // What the host gathered while the window was there (page calls, their answers, the code that
  // served them) is handed back a moment later, and again every minute while no window is back.
  release_leftovers_in(2);
  // The last window is gone: the host decides whether that ends the program.
  if (!main_window()) post_to_main([this] { request_exit(std::nullopt); });
}

void DesktopShell::release_leftovers_in(unsigned seconds) {
  if (leftovers_timer_) g_source_remove(leftovers_timer_);
  // What ran in the last second before the release runs all the time (a playing stream's decoder,
  // its sound-server client): it stays. What the tray runs now and then comes back when it runs.
  leftovers_timer_ = g_timeout_add_seconds(
      seconds - 1,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<DesktopShell*>(data);
        (void)code_pages::forget_touched();
        self->leftovers_timer_ = g_timeout_add_seconds(
            1,
            [](gpointer data) -> gboolean {
              auto* self = static_cast<DesktopShell*>(data);
              self->leftovers_timer_ = 0;
              if (self->main_window()) return G_SOURCE_REMOVE;  // a window is back
              // Freed heap stays in malloc's arenas for reuse until it is trimmed.
              long before = code_pages::resident_kib();
              malloc_trim(0);
              long heap = before - code_pages::resident_kib();
              code_pages::PagedOut code = code_pages::page_out();
              self->hook_event({{"event", "leftovers-released"},
                                {"heap_kib", heap},
                                {"program_kib", code.program_kib},
                                {"libraries_kib", code.libraries_kib}});
              self->release_leftovers_in(60);
              return G_SOURCE_REMOVE;
            },
            self);
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopShell::release_leftovers_soon() {
  post_to_main([this] {
    // The minute's release runs only while the program is in the tray after its window went.
    if (leftovers_timer_ && !main_window()) release_leftovers_in(2);
  });
}

void DesktopShell::hook_event(const json& event) {
  if (hooks_) hooks_->event(event);
}

int DesktopShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (hooks_) hooks_->start();
  if (!quit_before_run_) {
    running_ = true;
    g_main_loop_run(loop_);
    running_ = false;
  }
  // The window's process ends with the loop: asked to go, then ended if it does not.
  std::vector<pid_t> helpers;
  for (auto* w : {window_.get()}) {
    if (!w) continue;
    if (w->alive()) w->act("destroy");
    w->channel_->flush(std::chrono::milliseconds(200));
    helpers.push_back(w->pid_);
  }
  for (auto& w : leaving_) helpers.push_back(w->pid_);
  for (pid_t pid : helpers) reap_helper(pid, 3000);
  dialogs_->close();
  return exit_code_;
}

void DesktopShell::post(std::function<void()> fn) {
  post_to_main(std::move(fn));
}

void DesktopShell::emit(std::string_view event, const json& payload) {
  post_to_main([this, event = std::string(event),
                text = payload.dump(-1, ' ', false, json::error_handler_t::replace)] {
    if (RemoteWindow* w = main_window())
      w->channel_->send(encode({{"t", "emit"}, {"event", event}, {"payload", text}}));
  });
}

void DesktopShell::show_main_window() {
  if (on_show_) on_show_();
}

void DesktopShell::exit(int code) {
  post_to_main([this, code] { request_exit(code); });
}

void DesktopShell::request_exit(std::optional<int> code) {
  if (exit_request_ && !exit_request_(code)) return;
  exit_code_ = code.value_or(0);
  if (running_)
    g_main_loop_quit(loop_);
  else
    quit_before_run_ = true;
}

}  // namespace melvo::platform::desktop
