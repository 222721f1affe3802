#pragma once
// One GTK window holding one WebKit web view with a web context of its own, so that destroying
// the window ends WebKit's web and network processes too. The page comes from the custom scheme
// out of the embedded assets; the bridge script and one script message handler carry the IPC.
// Main thread only. The window process (shell/desktop/window_process.h) owns its WebWindow.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/gtk/bridge_script.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace melvo::platform::gtk {

struct AssetView {
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// What the shell builds its window from.
struct WebWindowConfig {
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  bool decorations = false;
  bool transparent = true;
  bool resizable = true;
  // The page's origin, "scheme://host"; the page is at origin + "/".
  std::string origin;
  // Sent as a response header with every asset.
  std::string content_security_policy;
  // Looks a URL path up in the embedded assets; no file-system lookup.
  std::function<std::optional<AssetView>(std::string_view path)> find_asset;
  // The opaque backdrop where no compositor runs, light and dark.
  Rgb light_backdrop;
  Rgb dark_backdrop;
  bool developer_tools = false;
  // The folder of our web process extension (it gives memory back while the window is
  // minimised); empty, or a folder others could write to, loads none.
  std::string web_extensions_folder;
};

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};
struct MonitorAreas {
  Area geometry;
  Area work_area;
};

// What the web process and the window's own process gave back after the window had been
// minimised for a while: anonymous memory before and after, in KiB.
struct MemoryReleased {
  std::uint64_t before_kib = 0, after_kib = 0;  // the web process
  std::uint32_t took_ms = 0;                    // the web process's release
  bool webkit = false;  // WebKit's own release ran there, not only the C heap's trim
  std::uint64_t window_before_kib = 0, window_after_kib = 0;  // this process
};

// How a window tells its owner what happens to it.
struct WebWindowEvents {
  // A call from the page: {"kind":...} as parsed JSON, and the call's id for answer().
  std::function<void(const nlohmann::json& message, std::uint64_t call)> message;
  std::function<void()> state_changed;    // configure or window-state change
  std::function<void()> close_requested;  // the window manager's close; never closes by itself
  std::function<void()> destroyed;        // the window is gone
  std::function<void(const std::string& uri)> page_loaded;
  std::function<void(const std::string& uri)> navigation_refused;
  std::function<void(const MemoryReleased&)> memory_released;
};

// Whether the page is drawn without accelerated compositing. A GPU shows itself as a DRM render
// node; without one Mesa emulates GL on the CPU, and WebKit's compositing on it costs about 80 MB
// more in the web process, a slower first paint and CPU time on every frame, for a page that looks
// the same drawn directly. WEBKIT_DISABLE_COMPOSITING_MODE, where set, decides instead.
bool draws_without_gpu();

// Sets, before GTK starts, the environment this process and WebKit's (its children) draw by.
// Without a GPU: no compositing, and nothing that would load a GL driver only to leave it unused
// (Mesa's emulation and its LLVM: about 13 MiB here). A variable the user has set decides instead.
void set_drawing_environment();

class WebWindow {
 public:
  // Builds the window hidden; nothing when WebKit cannot make a web view.
  static std::shared_ptr<WebWindow> create(const WebWindowConfig& config, WebWindowEvents events);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  bool alive() const { return window_ != nullptr; }

  // Geometry in physical pixels.
  int scale() const;
  std::optional<std::pair<int, int>> outer_position() const;
  std::optional<std::pair<int, int>> inner_size() const;
  std::vector<MonitorAreas> monitors() const;
  bool is_minimized() const;
  bool is_visible() const;
  bool is_maximized() const;
  bool web_view_visible() const;
  std::string title() const;
  std::string uri() const;

  void set_inner_size(int width, int height);
  void set_outer_position(int x, int y);
  void center();
  void maximize();
  void unmaximize();
  void minimize();
  void toggle_maximize();
  void start_dragging();
  void set_dark(bool dark);
  // Hides the page while the window is minimised. Out of sight for a while (minimised, or hidden
  // by hide()), the web process is asked to give memory back; shown again before then
  // (show_web_view(), present()), nothing is asked.
  void hide_web_view();
  void show_web_view();
  // Shows the window, unminimises it and gives it the focus. Before the page is ready the window
  // stays hidden until it is, or until a few seconds have passed.
  void present();
  // Hides the window, keeping it and its page (the show/hide hot-key).
  void hide();
  // The page has drawn its first view: a window waiting for it is shown now.
  void page_ready();
  // Destroys the window; the events' `destroyed` follows at once.
  void destroy();

  // Answers a page call once; later answers for the same call are dropped.
  void answer(std::uint64_t call, const std::string& json_text);
  // Calls the bridge's event delivery with the event name and payload text as values.
  void deliver_event(const std::string& event, const std::string& payload_text);
  // Runs `body` as an async function in the page; `done` gets the JSON text of the result or the
  // error. For the test hooks.
  void run_script(const std::string& body,
                  std::function<void(bool ok, const std::string& text)> done);
  // The window's pixels as they stand on screen, saved as PNG. For the test hooks.
  bool save_screenshot(const std::string& path, std::string& error);

 private:
  WebWindow(const WebWindowConfig& config, WebWindowEvents events);
  bool build();
  void apply_backdrop();
  bool composited() const;

  friend struct WebWindowCallbacks;

  bool page_is_ours() const;

  WebWindowConfig config_;
  WebWindowEvents events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  void* screen_ = nullptr;
  bool dark_ = false;
  std::optional<std::pair<int, int>> requested_size_;  // logical, until the window is mapped
  bool page_ready_ = false;
  bool present_pending_ = false;
  unsigned show_fallback_ = 0;      // GLib source id
  unsigned release_timer_ = 0;      // GLib source id: the memory release still to ask for
  void* release_cancel_ = nullptr;  // GCancellable of the release asked for; ends with the window
  std::pair<std::uint64_t, std::uint64_t> own_release_;  // this process's, before and after
  void release_memory_soon();
  void keep_memory();
  void release_memory();

  // The last button press on the page, for start_dragging. The page asks for a move only after
  // its own mousedown has travelled through the web process, so a quick tap is often released by
  // then: a move begun from a released press follows the pointer with no button up to end it.
  struct Press {
    unsigned button = 0;
    int root_x = 0, root_y = 0;
    std::uint32_t time = 0;
    bool held = false;  // not released yet, and no move begun from it
  } last_press_;

  // Page calls not answered yet, each with the JS context its answer is made in.
  struct Pending {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_call_ = 1;
  // What the main frame's bridge sends with every message (bridge_script.h).
  const std::string bridge_token_ = new_bridge_token();
  // Rejects a page call that will not be answered.
  void refuse(std::uint64_t call, const std::string& why);
};

}  // namespace melvo::platform::gtk
