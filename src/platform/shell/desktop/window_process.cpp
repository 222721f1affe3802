#include "platform/shell/desktop/window_process.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/icon/app_icon.h"
#include "platform/shell/web_extension/memory_release.h"
#include "platform/shell/window_link/line_channel.h"
#include "platform/shell/window_link/wire.h"
#include "platform/tray_menu/gtk_tray_menu.h"
#include "util/program.h"

namespace melvo::platform::desktop {

namespace {

using nlohmann::json;
using window_link::decode;
using window_link::encode;
using window_link::LineChannel;

// How long a helper waits for its first line from the host before it gives up.
constexpr std::chrono::milliseconds kFirstLineBound{30000};
// What a helper's last words may take to leave before the process ends.
constexpr std::chrono::milliseconds kFlushBound{1000};

// The window calls the page may make; everything else is refused.
constexpr std::array<std::string_view, 7> kWindowCalls = {
    "minimize", "maximize", "unmaximize", "isMaximized", "startDragging", "toggleMaximize", "show"};

std::string reply_text(bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json reply;
  reply["ok"] = ok;
  reply[ok ? "value" : "error"] = value;
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The socket the host handed us, or an error on standard error and nothing.
std::unique_ptr<LineChannel> host_channel(const char* program) {
  if (auto error = window_link::check_parent_socket(window_link::kHelperSocketFd)) {
    std::fprintf(stderr, "%s: %s\n", program, error->c_str());
    return nullptr;
  }
  return std::make_unique<LineChannel>(window_link::kHelperSocketFd);
}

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

// GTK 3 does not read the desktop's colour-scheme preference, and WebKit answers the page's
// prefers-color-scheme from GTK's settings: so the preference is read from the desktop portal and
// handed to GTK. Where no portal runs, GTK's own theme settings stand.
void follow_desktop_color_scheme() {
  // Only a session bus that is already there: GLib would otherwise autolaunch one that outlives us.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  bool user_bus =
      runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
  if (!(address && *address) && !user_bus) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  static void (*apply)(GVariant*) = [](GVariant* value) {
    // 1 prefers dark, 2 prefers light, 0 says nothing.
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
    guint32 scheme = g_variant_get_uint32(value);
    if (scheme != 1 && scheme != 2) return;
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                   nullptr);
  };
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
        apply(inner);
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
        if (key && std::string_view(key) == "color-scheme") apply(value);
        if (value) g_variant_unref(value);
      },
      nullptr, nullptr);
  // The subscription lives for the process; so does the connection it needs.
}

// Opens the display the way both helpers need it; false when there is none.
bool open_display() {
  g_set_prgname("melvo");
  gtk::set_drawing_environment();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  set_default_icon();
  return true;
}

class WindowProcess {
 public:
  WindowProcess(std::unique_ptr<LineChannel> channel, FindAsset find_asset)
      : channel_(std::move(channel)), find_asset_(std::move(find_asset)) {}

  ~WindowProcess() {
    if (state_idle_) g_source_remove(state_idle_);
  }

  int run() {
    auto line = channel_->read_line(kFirstLineBound);
    auto config = line ? decode(*line) : std::nullopt;
    if (!config || (*config)["t"] != "config") {
      std::fprintf(stderr, "melvo-window: no window to build from the host\n");
      return 2;
    }
    spec_ = window_link::window_spec(*config);
    // The page's script is short event handlers, which JavaScriptCore's baseline JIT runs as fast
    // as its optimising tiers would; those cost WebKit's web process (a child: it inherits this)
    // about 2 MiB of heap, 4 MiB of code pages and compiler threads. A user's own setting decides.
    g_setenv("JSC_useDFGJIT", "0", FALSE);
    if (!open_display()) {
      std::fprintf(stderr, "melvo-window: cannot open the display\n");
      return 1;
    }
    follow_desktop_color_scheme();
    window_ = gtk::WebWindow::create(window_config(), window_events());
    if (!window_) {
      std::fprintf(stderr, "melvo-window: WebKit cannot make a web view\n");
      return 1;
    }
    send({{"t", "hello"}, {"state", to_json(state())}});
    channel_->start([this](std::string text) { on_line(text); },
                    // The host has gone: so does its window.
                    [] { gtk_main_quit(); });
    gtk_main();
    if (state_idle_) g_source_remove(state_idle_);
    state_idle_ = 0;
    channel_->flush(kFlushBound);
    // The window's last objects go before the process does; WebKit ends its own processes.
    window_.reset();
    return 0;
  }

 private:
  gtk::WebWindowConfig window_config() const {
    gtk::WebWindowConfig c;
    c.title = spec_.title;
    c.width = spec_.width;
    c.height = spec_.height;
    c.min_width = spec_.min_width;
    c.min_height = spec_.min_height;
    c.decorations = spec_.decorations;
    c.transparent = spec_.transparent;
    c.resizable = spec_.resizable;
    c.origin = spec_.origin;
    c.content_security_policy = spec_.content_security_policy;
    c.find_asset = find_asset_;
    c.light_backdrop = {spec_.light_backdrop.r, spec_.light_backdrop.g, spec_.light_backdrop.b};
    c.dark_backdrop = {spec_.dark_backdrop.r, spec_.dark_backdrop.g, spec_.dark_backdrop.b};
    c.developer_tools = spec_.developer_tools;
    if (auto self = util::own_program())
      c.web_extensions_folder = (self->parent_path() / web_extension::kFolder).string();
    return c;
  }

  gtk::WebWindowEvents window_events() {
    gtk::WebWindowEvents events;
    events.message = [this](const json& message, std::uint64_t call) {
      on_page_message(message, call);
    };
    events.state_changed = [this] { state_soon(); };
    events.close_requested = [this] { send({{"t", "close-requested"}}); };
    events.destroyed = [this] {
      // The host asked for it (or nothing else can): the process ends with its window.
      send_state_now();
      gtk_main_quit();
    };
    events.page_loaded = [this](const std::string& uri) {
      send({{"t", "event"}, {"event", {{"event", "page-loaded"}, {"uri", uri}}}});
    };
    events.navigation_refused = [this](const std::string& uri) {
      send({{"t", "event"}, {"event", {{"event", "navigation-refused"}, {"uri", uri}}}});
    };
    events.memory_released = [this](const gtk::MemoryReleased& r) {
      send({{"t", "event"},
            {"event",
             {{"event", "web-memory-released"},
              {"before_kib", r.before_kib},
              {"after_kib", r.after_kib},
              {"took_ms", r.took_ms},
              {"webkit", r.webkit},
              {"window_before_kib", r.window_before_kib},
              {"window_after_kib", r.window_after_kib}}}});
    };
    return events;
  }

  window_link::WindowState state() const {
    window_link::WindowState s;
    gtk::WebWindow* w = window_.get();
    if (!w || !w->alive()) return s;
    s.visible = w->is_visible();
    s.minimized = w->is_minimized();
    s.maximized = w->is_maximized();
    s.web_view_visible = w->web_view_visible();
    if (auto p = w->outer_position()) std::tie(s.x, s.y) = *p;
    if (auto size = w->inner_size()) std::tie(s.width, s.height) = *size;
    for (const auto& m : w->monitors())
      s.monitors.push_back({{m.geometry.x, m.geometry.y, m.geometry.width, m.geometry.height},
                            {m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height}});
    return s;
  }

  // Every message after a change carries the state as it stands then: a state still waiting goes
  // first, so the host never sees a close before the move that came before it.
  void send(const json& message) {
    if (message["t"] != "state") send_state_now();
    channel_->send(encode(message));
  }

  void send_state_now() {
    if (!state_idle_) return;
    g_source_remove(state_idle_);
    state_idle_ = 0;
    channel_->send(encode({{"t", "state"}, {"done", done_}, {"state", to_json(state())}}));
  }

  // Changes come in bursts (a drag sends dozens): one state per turn of the loop.
  void state_soon() {
    if (state_idle_) return;
    state_idle_ = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<WindowProcess*>(data);
          self->state_idle_ = 0;
          self->channel_->send(
              encode({{"t", "state"}, {"done", self->done_}, {"state", to_json(self->state())}}));
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void on_line(const std::string& text) {
    auto message = decode(text);
    if (!message) return;
    try {
      handle(*message);
    } catch (const json::exception&) {
      // A message that does not fit is dropped.
    }
  }

  void handle(const json& m) {
    std::string kind = m["t"].get<std::string>();
    gtk::WebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    if (kind == "answer") {
      if (w) w->answer(m.value("call", std::uint64_t{0}), m.value("text", std::string()));
    } else if (kind == "emit") {
      if (w) w->deliver_event(m.value("event", std::string()), m.value("payload", std::string()));
    } else if (kind == "do") {
      apply(m);
      done_ = std::max(done_, m.value("seq", std::uint64_t{0}));
      if (m.value("op", std::string()) == "report") {
        // The host waits for this one: at once, as the window stands now.
        if (state_idle_) g_source_remove(state_idle_);
        state_idle_ = 0;
        channel_->send(encode({{"t", "state"}, {"done", done_}, {"state", to_json(state())}}));
      } else {
        state_soon();
      }
    } else if (kind == "pick-folder") {
      pick_folder(m.value("id", std::uint64_t{0}));
    } else if (kind == "menu") {
      open_menu(m);
    } else if (kind == "hook") {
      if (spec_.test_hooks) hook(m.value("ref", std::uint64_t{0}), m.value("request", json()));
    }
  }

  // One of the host's window operations.
  void apply(const json& m) {
    gtk::WebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    if (!w) return;
    std::string op = m.value("op", std::string());
    if (op == "set_inner_size")
      w->set_inner_size(m.value("width", 0), m.value("height", 0));
    else if (op == "set_outer_position")
      w->set_outer_position(m.value("x", 0), m.value("y", 0));
    else if (op == "center")
      w->center();
    else if (op == "maximize")
      w->maximize();
    else if (op == "minimize")
      w->minimize();
    else if (op == "set_dark")
      w->set_dark(m.value("dark", false));
    else if (op == "hide_web_view")
      w->hide_web_view();
    else if (op == "show_web_view")
      w->show_web_view();
    else if (op == "present")
      w->present();
    else if (op == "hide")
      w->hide();
    else if (op == "destroy")
      w->destroy();
  }

  void on_page_message(const json& message, std::uint64_t call) {
    gtk::WebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    if (!w) return;
    auto kind = message.find("kind");
    std::string what = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "";
    if (what == "invoke") {
      auto cmd = message.find("cmd");
      if (cmd == message.end() || !cmd->is_string()) {
        w->answer(call, reply_text(false, "invalid message: \"cmd\" must be a string"));
        return;
      }
      auto args = message.find("args");
      std::string args_text = args != message.end()
                                  ? args->dump(-1, ' ', false, json::error_handler_t::replace)
                                  : std::string("{}");
      send({{"t", "invoke"}, {"call", call}, {"cmd", *cmd}, {"args", args_text}});
      return;
    }
    if (what == "window") {
      auto op_it = message.find("op");
      std::string op =
          op_it != message.end() && op_it->is_string() ? op_it->get<std::string>() : "";
      if (std::find(kWindowCalls.begin(), kWindowCalls.end(), op) == kWindowCalls.end()) {
        w->answer(call, reply_text(false, "window." + op + " is not allowed"));
        return;
      }
      nlohmann::ordered_json value = nullptr;
      if (op == "minimize")
        w->minimize();
      else if (op == "maximize")
        w->maximize();
      else if (op == "unmaximize")
        w->unmaximize();
      else if (op == "isMaximized")
        value = w->is_maximized();
      else if (op == "startDragging")
        w->start_dragging();
      else if (op == "toggleMaximize")
        w->toggle_maximize();
      else if (op == "show")
        w->page_ready();
      w->answer(call, reply_text(true, value));
      return;
    }
    w->answer(call, reply_text(false, "unsupported message: " + what));
  }

  // The folder picker (a portal's where the desktop offers one), with no owner window, so it does
  // not block the main window. Its answer goes to the host; the path's bytes as hex digits.
  void pick_folder(std::uint64_t id) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(on_picked), new Pick{this, id},
        [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void open_menu(const json& m) {
    if (!menu_) {
      menu_ = std::make_unique<tray_menu::GtkTrayMenu>();
      menu_->set_dismissed_handler([this] { send({{"t", "menu-closed"}}); });
    }
    if (menu_->is_open()) return;  // the host asks for one at a time; the open one answers
    menu_->open(window_link::menu_request(m), window_link::menu_anchor(m), [this](std::string id) {
      send({{"t", "menu-closed"}, {"id", id}});
    });
    if (!menu_->is_open()) send({{"t", "menu-closed"}});
  }

  struct Pick {
    WindowProcess* self;
    std::uint64_t id;
  };

  static void on_picked(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pick = static_cast<Pick*>(data);
    json answer{{"t", "picked"}, {"id", pick->id}};
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        answer["path"] = window_link::to_hex(name);
        g_free(name);
      }
    }
    pick->self->send(answer);
    g_object_unref(dialog);
  }

  // TEST ONLY: the test hooks' requests about the window, forwarded by the host.
  void hook(std::uint64_t ref, const json& request) {
    auto reply = [this, ref](bool ok, const json& value) {
      send({{"t", "hook-answer"},
            {"ref", ref},
            {"reply",
             ok ? json{{"ok", true}, {"value", value}} : json{{"ok", false}, {"error", value}}}});
    };
    gtk::WebWindow* w = window_ && window_->alive() ? window_.get() : nullptr;
    if (!w) return reply(false, "no window");
    std::string op = request.value("op", std::string());
    if (op == "window") {
      auto pos = w->outer_position();
      auto size = w->inner_size();
      json state{{"exists", true}};
      state["title"] = w->title();
      state["x"] = pos ? pos->first : 0;
      state["y"] = pos ? pos->second : 0;
      state["width"] = size ? size->first : 0;
      state["height"] = size ? size->second : 0;
      state["min_width"] = spec_.min_width * w->scale();
      state["min_height"] = spec_.min_height * w->scale();
      state["minimized"] = w->is_minimized();
      state["maximized"] = w->is_maximized();
      state["web_view_visible"] = w->web_view_visible();
      state["uri"] = w->uri();
      reply(true, state);
    } else if (op == "eval") {
      w->run_script(request.value("script", std::string()),
                    [reply](bool ok, const std::string& text) {
                      if (!ok) return reply(false, text);
                      json value = json::parse(text, nullptr, false);
                      reply(true, value.is_discarded() ? json(text) : value);
                    });
    } else if (op == "resize") {
      int s = w->scale();
      w->set_inner_size(request.value("width", 0) * s, request.value("height", 0) * s);
      reply(true, nullptr);
    } else if (op == "move") {
      int s = w->scale();
      w->set_outer_position(request.value("x", 0) * s, request.value("y", 0) * s);
      reply(true, nullptr);
    } else if (op == "minimize") {
      w->minimize();
      reply(true, nullptr);
    } else if (op == "restore") {
      w->present();
      reply(true, nullptr);
    } else if (op == "screenshot") {
      std::string error;
      if (w->save_screenshot(request.value("path", std::string()), error))
        reply(true, nullptr);
      else
        reply(false, error);
    } else {
      reply(false, "unknown op: " + op);
    }
  }

  std::unique_ptr<LineChannel> channel_;
  FindAsset find_asset_;
  window_link::WindowSpec spec_;
  std::shared_ptr<gtk::WebWindow> window_;
  std::unique_ptr<tray_menu::GtkTrayMenu> menu_;
  std::uint64_t done_ = 0;   // the host's last operation applied
  unsigned state_idle_ = 0;  // GLib source id of the state still to send
};

}  // namespace

int run_window_process(FindAsset find_asset) {
  auto channel = host_channel("melvo-window");
  if (!channel) return 2;
  WindowProcess process(std::move(channel), std::move(find_asset));
  return process.run();
}

}  // namespace melvo::platform::desktop
