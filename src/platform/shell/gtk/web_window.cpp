#include "platform/shell/gtk/web_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/shell/gtk/bridge_script.h"
#include "platform/shell/web_extension/folder.h"
#include "platform/shell/web_extension/memory_release.h"
#include "util/json_parse.h"

namespace melvo::platform::gtk {

namespace {

// Lives as long as the web context: the scheme handler may run until the context is finalised.
struct SchemeData {
  std::string origin;
  std::string content_security_policy;
  std::function<std::optional<AssetView>(std::string_view)> find_asset;
};

constexpr std::string_view kNotFound = "404 Not Found";

void respond(WebKitURISchemeRequest* request, int status, std::string_view mime,
             std::span<const unsigned char> bytes, const std::string& csp) {
  // The bytes are the program's own static data: nothing to copy or free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string mime_text(mime);
  webkit_uri_scheme_response_set_content_type(response, mime_text.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime_text.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeData*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view text = uri ? uri : "";
  std::optional<AssetView> asset;
  // Only the app's own host; the path is looked up in the table and nowhere else.
  if (text.starts_with(scheme->origin + "/")) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    if (path == "/") path = "/index.html";
    asset = scheme->find_asset(path);
  }
  if (!asset) {
    auto bytes =
        std::span(reinterpret_cast<const unsigned char*>(kNotFound.data()), kNotFound.size());
    respond(request, 404, "text/plain; charset=utf-8", bytes, scheme->content_security_policy);
    return;
  }
  respond(request, 200, asset->mime, asset->bytes, scheme->content_security_policy);
}

GdkRGBA rgba(const Rgb& c, double alpha) {
  return GdkRGBA{c.r, c.g, c.b, alpha};
}

// How long a window waits for its page to say it is ready before it is shown anyway: a page that
// never says so (a broken build, a script error) must not leave the program without a window.
constexpr guint kShowFallbackMs = 3000;

// How long the window stays minimised before its web process gives memory back: a window restored
// at once keeps everything, so a quick look elsewhere costs nothing when it comes back.
constexpr guint kReleaseMemoryAfterMs = 3000;

}  // namespace

// The GTK and WebKit signal handlers, with their real types.
struct WebWindowCallbacks {
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->show_fallback_) g_source_remove(w->show_fallback_);
    w->show_fallback_ = 0;
    if (w->release_timer_) g_source_remove(w->release_timer_);
    w->release_timer_ = 0;
    w->window_ = nullptr;
    w->view_ = nullptr;
    // Calls still waiting are dropped with their page.
    for (auto& [id, pending] : w->pending_) {
      webkit_script_message_reply_unref(pending.reply);
      g_object_unref(pending.context);
    }
    w->pending_.clear();
    if (w->events_.destroyed) w->events_.destroyed();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->events_.close_requested) w->events_.close_requested();
    return TRUE;  // the host decides; the shell never closes the window itself
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->events_.state_changed) w->events_.state_changed();
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->events_.state_changed) w->events_.state_changed();
    return FALSE;
  }

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (w->config_.transparent && w->composited()) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
      const Rgb& c = w->dark_ ? w->config_.dark_backdrop : w->config_.light_backdrop;
      cairo_set_source_rgb(cr, c.r, c.g, c.b);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  static void on_realize(GtkWidget*, gpointer self) {
    static_cast<WebWindow*>(self)->apply_backdrop();
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->last_press_ = {event->button, static_cast<int>(event->x_root),
                      static_cast<int>(event->y_root), event->time, true};
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (event->button == w->last_press_.button) w->last_press_.held = false;
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // Only the app's own page may talk to the host; WebKit rejects the unanswered call.
    if (!w->page_is_ours()) return FALSE;
    std::uint64_t id = w->next_call_++;
    w->pending_[id] = {webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    std::expected<nlohmann::json, std::string> message = std::unexpected(std::string());
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message = util::parse_json_bounded(text ? text : "");
      g_free(text);
    }
    if (!message && message.error() == util::kJsonTooDeep) {
      w->answer(id, R"({"ok":false,"error":"invalid message: nesting deeper than 512 levels"})");
      return TRUE;
    }
    if (!message || !message->is_object()) {
      w->answer(id, R"({"ok":false,"error":"invalid message: not a JSON object"})");
      return TRUE;
    }
    // Only the main frame's bridge holds the token; another frame's message is not answered.
    auto token = message->find("bridge");
    if (token == message->end() || *token != w->bridge_token_) {
      w->refuse(id, "not from the app's main frame");
      return TRUE;
    }
    message->erase(token);
    if (w->events_.message)
      w->events_.message(*message, id);
    else
      w->answer(id, R"({"ok":false,"error":"host not ready"})");
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string target = uri ? uri : "";
    // The page never opens windows, and it never leaves its own origin.
    if (!new_window && target.starts_with(w->config_.origin + "/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (w->events_.navigation_refused) w->events_.navigation_refused(target);
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) {
    // The page draws its own menus; WebKit's would offer Reload and Back, which leave the page.
    // Kept only with the developer tools, for their Inspect Element.
    return !static_cast<WebWindow*>(self)->config_.developer_tools;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (w->events_.page_loaded) w->events_.page_loaded(uri ? uri : "");
  }

  static gboolean on_show_fallback(gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->show_fallback_ = 0;
    w->page_ready();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_release_due(gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->release_timer_ = 0;
    w->release_memory();
    return G_SOURCE_REMOVE;
  }

  static void on_memory_released(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Cancelled: the window is gone. Otherwise an error says no extension answered: nothing was
    // given back.
    if (!reply) {
      g_error_free(error);
      return;
    }
    auto* w = static_cast<WebWindow*>(self);
    GVariant* figures = webkit_user_message_get_parameters(reply);
    if (figures && g_variant_is_of_type(figures, G_VARIANT_TYPE("(ttub)"))) {
      guint64 before = 0, after = 0;
      guint32 took = 0;
      gboolean webkit = FALSE;
      g_variant_get(figures, "(ttub)", &before, &after, &took, &webkit);
      if (w->events_.memory_released)
        w->events_.memory_released(
            {before, after, took, webkit != FALSE, w->own_release_.first, w->own_release_.second});
    }
    g_object_unref(reply);
  }

  static void on_composited_changed(GdkScreen*, gpointer self) {
    static_cast<WebWindow*>(self)->apply_backdrop();
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<std::function<void(bool, const std::string&)>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
      (*done)(false, error ? error->message : "script failed");
      if (error) g_error_free(error);
    } else {
      char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
      (*done)(true, text ? text : "null");
      g_free(text);
      g_object_unref(value);
    }
    delete done;
  }

  static void on_event_delivered(GObject* source, GAsyncResult* result, gpointer) {
    // A page that is still loading has no bridge yet; the event is lost, like a toast shown to
    // nobody.
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
  }
};

namespace {

bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

bool switched_off(const char* variable) {
  const char* value = g_getenv(variable);
  return value && std::string_view(value) != "0";
}

}  // namespace

bool draws_without_gpu() {
  // WebKit's own switch, where the user has set it, decides; "0" asks for compositing.
  if (const char* chosen = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE"))
    return std::string_view(chosen) != "0";
  return !has_render_node();
}

void set_drawing_environment() {
  if (!draws_without_gpu()) return;
  // Read once per process: this one's UI side would otherwise start a software GL renderer and
  // its eight threads.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
  // Without compositing the page's pixels come in shared memory and GTK draws with cairo alone;
  // the DMA-BUF renderer and GDK's GL would still load Mesa here, only to probe it.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("GDK_GL", "disable", FALSE);
  // WebKit asks an EGL display which render node the web process should use, loading Mesa for
  // it; with none on the machine and nothing left that would use one, it is told so. No DRM
  // device is named /dev/null, so the web process draws as it would without a node.
  if (!has_render_node() && switched_off("WEBKIT_DISABLE_DMABUF_RENDERER"))
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
}

std::shared_ptr<WebWindow> WebWindow::create(const WebWindowConfig& config,
                                             WebWindowEvents events) {
  std::shared_ptr<WebWindow> window(new WebWindow(config, std::move(events)));
  if (!window->build()) return nullptr;
  return window;
}

WebWindow::WebWindow(const WebWindowConfig& config, WebWindowEvents events)
    : config_(config), events_(std::move(events)) {}

WebWindow::~WebWindow() {
  events_ = {};
  if (show_fallback_) g_source_remove(show_fallback_);
  if (release_timer_) g_source_remove(release_timer_);
  if (release_cancel_) {
    g_cancellable_cancel(G_CANCELLABLE(release_cancel_));
    g_object_unref(release_cancel_);
  }
  if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  for (auto& [id, pending] : pending_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

bool WebWindow::build() {
  // A context of its own: when the window goes, the context goes, and with it WebKit's web and
  // network processes. Ephemeral, because the page keeps nothing in the browser.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string& extensions = config_.web_extensions_folder;
  if (!extensions.empty() && web_extension::only_ours(extensions))
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
  else if (!extensions.empty())
    std::fprintf(stderr,
                 "melvo-window: no web extensions from %s: missing, or others can write there\n",
                 extensions.c_str());
  release_cancel_ = g_cancellable_new();
  std::string scheme = config_.origin.substr(0, config_.origin.find(':'));
  auto* scheme_data =
      new SchemeData{config_.origin, config_.content_security_policy, config_.find_asset};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve_asset, scheme_data,
      [](gpointer data) { delete static_cast<SchemeData*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  std::string origin_pattern = config_.origin + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  std::string source = bridge_script(bridge_token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  if (draws_without_gpu()) {
    // The page's backdrop blurs need compositing; it draws its fallback where they are missing.
    WebKitUserScript* mark =
        webkit_user_script_new("document.documentElement.dataset.rendering = 'software';",
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(content_, mark);
    webkit_user_script_unref(mark);
  }
  std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(WebWindowCallbacks::on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  if (draws_without_gpu())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, config_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);  // the view holds it now
  if (!view) return false;
  view_ = WEBKIT_WEB_VIEW(view);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, config_.width, config_.height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_resizable(win, config_.resizable);
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GdkScreen* screen = gtk_widget_get_screen(window_);
  screen_ = screen;
  if (config_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  g_signal_connect(screen, "composited-changed",
                   G_CALLBACK(WebWindowCallbacks::on_composited_changed), this);

  g_signal_connect(window_, "destroy", G_CALLBACK(WebWindowCallbacks::on_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(WebWindowCallbacks::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WebWindowCallbacks::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WebWindowCallbacks::on_window_state),
                   this);
  g_signal_connect(window_, "draw", G_CALLBACK(WebWindowCallbacks::on_draw), this);
  g_signal_connect(window_, "realize", G_CALLBACK(WebWindowCallbacks::on_realize), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(WebWindowCallbacks::on_button_press),
                   this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(WebWindowCallbacks::on_button_release),
                   this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WebWindowCallbacks::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(WebWindowCallbacks::on_load_changed), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(WebWindowCallbacks::on_context_menu), this);

  apply_backdrop();
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  std::string start = config_.origin + "/";
  webkit_web_view_load_uri(view_, start.c_str());
  return true;
}

bool WebWindow::composited() const {
  return screen_ && gdk_screen_is_composited(static_cast<GdkScreen*>(screen_));
}

void WebWindow::apply_backdrop() {
  if (!window_) return;
  // Where no compositor runs, transparent pixels would show black: paint the theme's colour.
  bool see_through = config_.transparent && composited();
  GdkRGBA colour = see_through ? GdkRGBA{0, 0, 0, 0}
                               : rgba(dark_ ? config_.dark_backdrop : config_.light_backdrop, 1);
  if (view_) webkit_web_view_set_background_color(view_, &colour);
  // The window manager's decorations and shadows follow the variant, as GTK itself tells them.
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    gdk_x11_window_set_theme_variant(gdk_window, const_cast<char*>(dark_ ? "dark" : "light"));
  gtk_widget_queue_draw(window_);
}

int WebWindow::scale() const {
  return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

std::optional<std::pair<int, int>> WebWindow::outer_position() const {
  if (!window_) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return std::pair{x * scale(), y * scale()};
}

std::optional<std::pair<int, int>> WebWindow::inner_size() const {
  if (!window_) return std::nullopt;
  int w = 0, h = 0;
  if (!gtk_widget_get_mapped(window_) && requested_size_) {
    std::tie(w, h) = *requested_size_;
  } else {
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  }
  return std::pair{w * scale(), h * scale()};
}

std::vector<MonitorAreas> WebWindow::monitors() const {
  std::vector<MonitorAreas> out;
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &wa);
    out.push_back({{g.x * s, g.y * s, g.width * s, g.height * s},
                   {wa.x * s, wa.y * s, wa.width * s, wa.height * s}});
  }
  return out;
}

bool WebWindow::is_minimized() const {
  if (!window_) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

bool WebWindow::is_visible() const {
  return window_ && gtk_widget_get_visible(window_);
}

bool WebWindow::is_maximized() const {
  return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
}

bool WebWindow::web_view_visible() const {
  return view_ && gtk_widget_get_visible(GTK_WIDGET(view_));
}

std::string WebWindow::title() const {
  const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return t ? t : "";
}

std::string WebWindow::uri() const {
  const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return u ? u : "";
}

bool WebWindow::page_is_ours() const {
  return uri().starts_with(config_.origin + "/");
}

void WebWindow::set_inner_size(int width, int height) {
  if (!window_) return;
  int s = scale();
  int w = std::max(1, width / s), h = std::max(1, height / s);
  requested_size_ = std::pair{w, h};
  gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void WebWindow::set_outer_position(int x, int y) {
  if (!window_) return;
  gtk_window_move(GTK_WINDOW(window_), x / scale(), y / scale());
}

void WebWindow::center() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  int w = 0, h = 0;
  if (!gtk_widget_get_mapped(window_) && requested_size_)
    std::tie(w, h) = *requested_size_;
  else
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  gtk_window_move(GTK_WINDOW(window_), wa.x + (wa.width - w) / 2, wa.y + (wa.height - h) / 2);
}

void WebWindow::maximize() {
  if (window_) gtk_window_maximize(GTK_WINDOW(window_));
}

void WebWindow::unmaximize() {
  if (window_) gtk_window_unmaximize(GTK_WINDOW(window_));
}

void WebWindow::minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

void WebWindow::toggle_maximize() {
  if (!window_) return;
  if (is_maximized())
    unmaximize();
  else
    maximize();
}

void WebWindow::start_dragging() {
  // Only a press still held starts a move, and only one: the window manager takes the pointer
  // from there and the release goes to it, not to us. A request from script alone, or one that
  // arrives after the button came up, does nothing.
  if (!window_ || !last_press_.held) return;
  last_press_.held = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             last_press_.root_x, last_press_.root_y, last_press_.time);
}

void WebWindow::set_dark(bool dark) {
  dark_ = dark;
  apply_backdrop();
}

void WebWindow::hide_web_view() {
  // WebKit marks a page in a hidden view as hidden and throttles its timers and painting.
  if (view_) gtk_widget_hide(GTK_WIDGET(view_));
  release_memory_soon();
}

void WebWindow::show_web_view() {
  keep_memory();
  if (view_) gtk_widget_show(GTK_WIDGET(view_));
}

void WebWindow::release_memory_soon() {
  if (view_ && !release_timer_)
    release_timer_ = g_timeout_add(kReleaseMemoryAfterMs, WebWindowCallbacks::on_release_due, this);
}

void WebWindow::keep_memory() {
  if (release_timer_) g_source_remove(release_timer_);
  release_timer_ = 0;
}

void WebWindow::release_memory() {
  if (!view_) return;
  // This process keeps the heap WebKit's UI side and the page's calls freed until it is trimmed.
  std::uint64_t before = web_extension::anonymous_kib();
  malloc_trim(0);
  own_release_ = {before, web_extension::anonymous_kib()};
  std::string name(web_extension::kReleaseMemory);
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new(name.c_str(), nullptr),
                                       G_CANCELLABLE(release_cancel_),
                                       WebWindowCallbacks::on_memory_released, this);
}

void WebWindow::present() {
  if (!window_) return;
  keep_memory();
  if (!page_ready_) {
    // Shown once the page has drawn its first view, so the user never sees an empty frame.
    present_pending_ = true;
    if (!show_fallback_)
      show_fallback_ = g_timeout_add(kShowFallbackMs, WebWindowCallbacks::on_show_fallback, this);
    return;
  }
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::hide() {
  present_pending_ = false;  // hidden before its page was ready: it stays hidden
  if (window_) gtk_widget_hide(window_);
  release_memory_soon();
}

void WebWindow::page_ready() {
  if (page_ready_) return;
  page_ready_ = true;
  if (show_fallback_) g_source_remove(show_fallback_);
  show_fallback_ = 0;
  if (present_pending_) {
    present_pending_ = false;
    present();
  }
}

void WebWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);
}

void WebWindow::answer(std::uint64_t call, const std::string& json_text) {
  auto it = pending_.find(call);
  if (it == pending_.end()) return;
  Pending pending = it->second;
  pending_.erase(it);
  JSCValue* value = jsc_value_new_string(pending.context, json_text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void WebWindow::refuse(std::uint64_t call, const std::string& why) {
  auto it = pending_.find(call);
  if (it == pending_.end()) return;
  Pending pending = it->second;
  pending_.erase(it);
  webkit_script_message_reply_return_error_message(pending.reply, why.c_str());
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void WebWindow::deliver_event(const std::string& event, const std::string& payload_text) {
  if (!view_ || !page_is_ours()) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  std::string body(kDeliverEventBody);
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      WebWindowCallbacks::on_event_delivered, nullptr);
}

void WebWindow::run_script(const std::string& body,
                           std::function<void(bool, const std::string&)> done) {
  if (!view_) {
    done(false, "no web view");
    return;
  }
  auto* heap = new std::function<void(bool, const std::string&)>(std::move(done));
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, WebWindowCallbacks::on_script_done, heap);
}

bool WebWindow::save_screenshot(const std::string& path, std::string& error) {
  if (!window_ || !gtk_widget_get_mapped(window_)) {
    error = "window not shown";
    return false;
  }
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  int w = gdk_window_get_width(gdk_window), h = gdk_window_get_height(gdk_window);
  // Taken from the root window: what the screen shows, page and backdrop together.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  if (!pixbuf) {
    error = "cannot read the screen";
    return false;
  }
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr);
  if (!ok) {
    error = err ? err->message : "cannot save";
    if (err) g_error_free(err);
  }
  g_object_unref(pixbuf);
  return ok;
}

}  // namespace melvo::platform::gtk
