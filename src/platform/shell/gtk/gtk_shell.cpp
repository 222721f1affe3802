#include "platform/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <array>

#include "platform/icon/app_icon.h"
#include "platform/shell/gtk/leftovers.h"
#include "platform/shell/gtk/test_hooks.h"

namespace melvo::platform::gtk {

namespace {

using nlohmann::json;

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

std::string error_text(std::string message) {
  return reply_text(std::unexpected(std::move(message)));
}

// The window calls the page may make; everything else is refused.
constexpr std::array<std::string_view, 7> kWindowCalls = {
    "minimize", "maximize", "unmaximize", "isMaximized", "startDragging", "toggleMaximize", "show"};

// Every window of ours shows the program's icon; one that cannot be decoded leaves GTK's default.
void set_default_icon() {
  auto png = app_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

void GtkShell::release_leftovers_in(unsigned seconds) {
  if (leftovers_timer_) g_source_remove(leftovers_timer_);
  leftovers_timer_ = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->leftovers_timer_ = 0;
        if (self->main_window()) return G_SOURCE_REMOVE;  // a window is back: nothing to do
        Released released = release_window_leftovers();
        if (self->hooks_)
          self->hooks_->event({{"event", "leftovers-released"},
                               {"heap_kib", released.heap_kib},
                               {"library_kib", released.library_kib}});
        self->release_leftovers_in(60);
        return G_SOURCE_REMOVE;
      },
      this);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(ShellOptions options) {
  g_set_prgname("melvo");
  // The window's own setting keeps the web process from compositing; WebKit's switch, read once
  // per process, also keeps this process from starting a software GL renderer and its eight
  // threads.
  if (draws_without_gpu()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display"));
  set_default_icon();
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
  return shell;
}

GtkShell::GtkShell(ShellOptions options) : options_(std::move(options)) {
  dialogs_ = std::make_unique<GtkDialogs>(post_to_main);
#ifdef MELVO_TEST_HOOKS
  if (options_.test_hooks) hooks_ = std::make_unique<TestHooks>(*this);
#endif
  follow_desktop_color_scheme();
}

GtkShell::~GtkShell() {
  if (leftovers_timer_) g_source_remove(leftovers_timer_);
  // The window goes before the dialogs and hooks that its callbacks could reach.
  window_.reset();
  hooks_.reset();
  dialogs_.reset();
}

WebWindow* GtkShell::create_main_window() {
  if (main_window()) return window_.get();
  auto self_window = std::make_shared<std::weak_ptr<WebWindow>>();
  WebWindowEvents events;
  events.message = [this, self_window](const json& message, std::uint64_t call) {
    on_page_message(*self_window, message, call);
  };
  events.state_changed = [this] {
    if (window_handlers_.state_changed) window_handlers_.state_changed();
  };
  events.close_requested = [this] {
    if (window_handlers_.close_requested) window_handlers_.close_requested();
  };
  events.destroyed = [this] { on_window_destroyed(); };
  events.page_loaded = [this](const std::string& uri) {
    if (hooks_) hooks_->event({{"event", "page-loaded"}, {"uri", uri}});
  };
  events.navigation_refused = [this](const std::string& uri) {
    if (hooks_) hooks_->event({{"event", "navigation-refused"}, {"uri", uri}});
  };
  auto window = WebWindow::create(options_.window, std::move(events));
  if (!window) return nullptr;
  *self_window = window;
  window_ = std::move(window);
  if (hooks_) hooks_->event({{"event", "window-created"}});
  return window_.get();
}

void GtkShell::on_window_destroyed() {
  if (window_handlers_.destroyed) window_handlers_.destroyed();
  if (hooks_) hooks_->event({{"event", "window-destroyed"}});
  // Released later: this runs inside the window's own destroy signal.
  post_to_main([keep = std::move(window_)] {});
  // WebKit lets go of the web view's last objects a moment after the window; then what they
  // left behind is handed back. Again every minute while no window is back: library pages that
  // another program shared at first are ours alone once it ends.
  release_leftovers_in(2);
  // The last window is gone: the host decides whether that ends the program.
  post_to_main([this] { request_exit(std::nullopt); });
}

void GtkShell::on_page_message(const std::weak_ptr<WebWindow>& weak, const json& message,
                               std::uint64_t call) {
  auto window = weak.lock();
  if (!window) return;
  auto kind = message.find("kind");
  std::string what = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "";
  if (what == "invoke") {
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      window->answer(
          call,
          reply_text(std::unexpected(std::string("invalid message: \"cmd\" must be a string"))));
      return;
    }
    auto args = message.find("args");
    Invocation invocation{
        cmd->get<std::string>(), args != message.end() ? *args : json::object(),
        // Any thread. The answer goes back on the main loop; a window destroyed meanwhile drops it.
        [weak, call](Answer result) {
          post_to_main([weak, call, text = reply_text(result)] {
            if (auto w = weak.lock(); w && w->alive()) w->answer(call, text);
          });
        }};
    std::string name = invocation.name;
    if (!invoke_ || !invoke_(invocation))
      invocation.reply(std::unexpected(command_not_found(name)));
    return;
  }
  if (what == "window") {
    auto op_it = message.find("op");
    std::string op = op_it != message.end() && op_it->is_string() ? op_it->get<std::string>() : "";
    bool allowed = std::find(kWindowCalls.begin(), kWindowCalls.end(), op) != kWindowCalls.end();
    if (!allowed) {
      window->answer(call, error_text("window." + op + " is not allowed"));
      return;
    }
    nlohmann::ordered_json value = nullptr;
    if (op == "minimize")
      window->minimize();
    else if (op == "maximize")
      window->maximize();
    else if (op == "unmaximize")
      window->unmaximize();
    else if (op == "isMaximized")
      value = window->is_maximized();
    else if (op == "startDragging")
      window->start_dragging();
    else if (op == "toggleMaximize")
      window->toggle_maximize();
    else if (op == "show")
      window->page_ready();
    window->answer(call, reply_text(value));
    return;
  }
  window->answer(call, error_text("unsupported message: " + what));
}

int GtkShell::run() {
  if (hooks_) hooks_->start();
  if (!quit_before_run_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  window_.reset();
  return exit_code_;
}

void GtkShell::post(std::function<void()> fn) {
  post_to_main(std::move(fn));
}

void GtkShell::emit(std::string_view event, const json& payload) {
  post_to_main([this, event = std::string(event),
                text = payload.dump(-1, ' ', false, json::error_handler_t::replace)] {
    if (WebWindow* window = main_window()) window->deliver_event(event, text);
  });
}

void GtkShell::show_main_window() {
  if (on_show_) on_show_();
}

void GtkShell::exit(int code) {
  post_to_main([this, code] { request_exit(code); });
}

void GtkShell::request_exit(std::optional<int> code) {
  if (exit_request_ && !exit_request_(code)) return;
  exit_code_ = code.value_or(0);
  if (running_)
    gtk_main_quit();
  else
    quit_before_run_ = true;
}

// GTK 3 does not read the desktop's colour-scheme preference, and WebKit answers the page's
// prefers-color-scheme from GTK's settings: so the preference is read from the desktop portal and
// handed to GTK. Where no portal runs, GTK's own theme settings stand.
void GtkShell::follow_desktop_color_scheme() {
  // Only a session bus that is already there: GLib would otherwise autolaunch one that outlives us.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  bool user_bus =
      runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
  if (!(address && *address) && !user_bus) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  auto apply = [](GVariant* value) {
    // 1 prefers dark, 2 prefers light, 0 says nothing.
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
    guint32 scheme = g_variant_get_uint32(value);
    if (scheme != 1 && scheme != 2) return;
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                   nullptr);
  };
  using Apply = decltype(apply);
  static Apply* shared_apply = new Apply(apply);
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "ReadOne",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        (*shared_apply)(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
      },
      nullptr);
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer) {
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (key && std::string_view(key) == "color-scheme") (*shared_apply)(value);
        if (value) g_variant_unref(value);
      },
      nullptr, nullptr);
  // The subscription lives for the process; so does the connection it needs.
}

}  // namespace melvo::platform::gtk
