// The StatusNotifierItem on a real session bus, against the fake panel watcher: what a panel
// reads, what its clicks do, a panel without a tray host, and panel restarts.
#include "platform/tray/sni_tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/icon/app_icon.h"
#include "support/main_loop.h"
#include "support/process.h"

namespace melvo::platform::tray {
namespace {

using namespace std::chrono_literals;

using test::run_main_loop_until;

// One D-Bus call made as the panel would, from a connection and thread of its own, while this
// thread keeps serving the item. The reply, or the error's D-Bus name.
struct Reply {
  GVariant* value = nullptr;
  std::string error;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

std::unique_ptr<Reply> panel_call(const std::string& dest, const char* path, const char* iface,
                                  const char* method, GVariant* args) {
  auto reply = std::make_unique<Reply>();
  g_variant_ref_sink(args);
  auto done = std::async(std::launch::async, [&] {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    reply->value = g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, args, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      gchar* name = g_dbus_error_get_remote_error(error);
      reply->error = name ? name : error->message;
      g_free(name);
      g_error_free(error);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  });
  run_main_loop_until([&] { return done.wait_for(0s) == std::future_status::ready; });
  done.get();
  g_variant_unref(args);
  return reply;
}

GVariant* item_property(const std::string& name, const char* property) {
  auto reply = panel_call(name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!reply->value) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply->value, "(v)", &value);
  return value;
}

// The fake watcher as a child process, and the registrations it reported.
class Watcher {
 public:
  explicit Watcher(bool host = true)
      : process_(test::built_program("tests/support/fake_sn_watcher"),
                 host ? std::vector<std::string>{} : std::vector<std::string>{"--no-host"}) {
    ready_ = process_.read_line(10s) == "ready";
  }
  bool ready() const { return ready_; }
  // Registration lines read so far, after waiting up to `bound` for `count` of them.
  int registrations(int count, std::chrono::milliseconds bound = 5s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (registered_ < count && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      auto line = process_.read_line(20ms);
      if (line && line->starts_with("registered ")) ++registered_;
    }
    return registered_;
  }
  void stop() {
    ::kill(process_.pid(), SIGTERM);
    process_.wait();
  }

 private:
  test::Process process_;
  bool ready_ = false;
  int registered_ = 0;
};

TrayIcon test_icon() {
  auto pixels = app_icon_pixels();
  return {"melvo-main-tray",
          "澄籁 Melvo",
          "澄籁 Melvo - 超低内存音乐播放器",
          {pixels.width, pixels.height, {pixels.argb.begin(), pixels.argb.end()}}};
}

TEST(SniTrayTest, OffersItsIconAndPassesClicksOn) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  SniTray tray;
  std::vector<std::string> clicks;
  TrayEvents events{
      .activate =
          [&](int x, int y) {
            clicks.push_back("left " + std::to_string(x) + "," + std::to_string(y));
          },
      .context_menu =
          [&](int x, int y) {
            clicks.push_back("right " + std::to_string(x) + "," + std::to_string(y));
          },
  };
  ASSERT_TRUE(tray.build(test_icon(), events));
  EXPECT_EQ(tray.bus_name(), "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  ASSERT_TRUE(run_main_loop_until([&] { return tray.present(); }));
  EXPECT_EQ(watcher.registrations(1), 1);

  GVariant* id = item_property(tray.bus_name(), "Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "melvo-main-tray");
  g_variant_unref(id);
  GVariant* menu = item_property(tray.bus_name(), "ItemIsMenu");
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(menu));
  g_variant_unref(menu);
  GVariant* tooltip = item_property(tray.bus_name(), "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "澄籁 Melvo - 超低内存音乐播放器");
  g_variant_unref(tooltip);
  GVariant* pixmap = item_property(tray.bus_name(), "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmap, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(g_variant_get_size(bytes), 32u * 32u * 4u);
  // The middle of the icon is opaque; its corner is clear.
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_data(bytes));
  EXPECT_EQ(argb[(16 * 32 + 4) * 4], 255);
  EXPECT_EQ(argb[0], 0);
  g_variant_unref(bytes);
  g_variant_unref(pixmap);
  // No Menu: the program draws its own.
  EXPECT_EQ(item_property(tray.bus_name(), "Menu"), nullptr);

  const char* iface = "org.kde.StatusNotifierItem";
  EXPECT_TRUE(panel_call(tray.bus_name(), kItemPath, iface, "Activate", g_variant_new("(ii)", 5, 6))
                  ->error.empty());
  EXPECT_TRUE(
      panel_call(tray.bus_name(), kItemPath, iface, "ContextMenu", g_variant_new("(ii)", 600, 400))
          ->error.empty());
  EXPECT_TRUE(panel_call(tray.bus_name(), kItemPath, iface, "SecondaryActivate",
                         g_variant_new("(ii)", 1, 1))
                  ->error.empty());
  EXPECT_TRUE(
      panel_call(tray.bus_name(), kItemPath, iface, "Scroll", g_variant_new("(is)", 1, "vertical"))
          ->error.empty());
  // Wrong argument types never reach the program.
  EXPECT_EQ(
      panel_call(tray.bus_name(), kItemPath, iface, "Activate", g_variant_new("(s)", "x"))->error,
      "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(clicks, (std::vector<std::string>{"left 5,6", "right 600,400"}));
  watcher.stop();
}

TEST(SniTrayTest, WaitsForAWatcherWithAHostAndComesBackAfterRestarts) {
  SniTray tray;
  int appeared = 0;
  tray.watch_host([&] {
    ++appeared;
    ASSERT_TRUE(tray.build(test_icon(), {}));
  });
  // No watcher at all: still built, not present.
  ASSERT_TRUE(tray.build(test_icon(), {}));
  run_main_loop_until([] { return false; }, 300ms);
  EXPECT_FALSE(tray.present());

  {
    // A watcher with no tray host takes the item, but nobody could see it.
    Watcher no_host(false);
    ASSERT_TRUE(no_host.ready());
    EXPECT_EQ(no_host.registrations(1), 1);
    run_main_loop_until([] { return false; }, 300ms);
    EXPECT_FALSE(tray.present());
    no_host.stop();
  }
  ASSERT_TRUE(run_main_loop_until([&] { return appeared == 1; }));

  // Two panel restarts: each new watcher gets the item once.
  for (int round = 0; round < 2; ++round) {
    Watcher watcher;
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(run_main_loop_until([&] { return tray.present(); })) << round;
    EXPECT_EQ(watcher.registrations(2, 500ms), 1) << round;
    watcher.stop();
    ASSERT_TRUE(run_main_loop_until([&] { return !tray.present(); })) << round;
  }
  EXPECT_EQ(appeared, 3);
}

}  // namespace
}  // namespace melvo::platform::tray
