// The desktop's media controls of melvo-headless, read and set over the session bus as a desktop
// does: the status follows what the listener hears (also after a failed start, a pause during a
// start and a cleared queue), and the length, position and volume are there. Needs a session bus
// of its own: run under dbus-run-session (scripts/test does).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/player/headless_player.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::HeadlessPlayer;
using test::player_track_json;

// Starts a player process, finds its bus name by process id through a separate bus connection, and
// compares the properties read there with the snapshots the process gives over its own command
// channel. Desktop holds that connection and the found name, and its readers and its setter go
// through one blocking call helper that throws on a bus error. A test therefore starts the host
// first, builds Desktop from its pid, and checks ready() before reading a property. Without a bus
// address the tests are skipped.
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";

// A desktop's view of one program's controls on the session bus.
class Desktop {
 public:
  // Blocks for about 15 s at most while the program has not yet claimed its name. With no bus
  // address, a failed connection or no match in time, name_ stays empty and ready() reports false,
  // so a test must check that first.
  explicit Desktop(pid_t pid) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    GError* error = nullptr;
    // A private connection, not GLib's shared one, so the destructor may close it without cutting
    // off other users in this process.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // The program's own name: the usual one, or an instance name when another test holds it.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (name_.empty() && std::chrono::steady_clock::now() < deadline) {
      GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", nullptr);
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &name)) {
        // The prefix also matches instance names with a suffix, so several programs can pass this
        // test. The process id asked for below decides which one belongs to this host.
        if (!std::string_view(name).starts_with("org.mpris.MediaPlayer2.melvo")) continue;
        // Another test's program may end between the list and this question: not ours.
        GVariant* owner = nullptr;
        try {
          owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        } catch (const std::runtime_error&) {
          continue;
        }
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        // The "&s" format lends a pointer into names. Assigning it to name_ copies the text, which
        // must happen before names is released below.
        if (static_cast<pid_t>(owner_pid) == pid) name_ = name;
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
      if (name_.empty()) std::this_thread::sleep_for(50ms);
    }
  }
  // The constructor can return without a connection, hence the null check. Closing comes before
  // dropping the reference, so the bus sees this client leave now.
  ~Desktop() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  bool ready() const { return !name_.empty(); }

  // The property's value; the caller unrefs it.
  GVariant* get(const char* property) {
    // The reply is a tuple holding a boxed variant. Unpacking with "(v)" gives value a reference
    // of its own, so it outlives the reply released here.
    GVariant* reply = call(name_.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kPlayer, property));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string status() {
    GVariant* v = get("PlaybackStatus");
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }
  // Reads either numeric type the tests need: Volume comes as a double, while Position is a 64-bit
  // count of microseconds, so 1.5 s reads as 1500000.0. A property of another type does not fit
  // the fallback.
  double number(const char* property) {
    GVariant* v = get(property);
    double d = g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE) ? g_variant_get_double(v)
                                                              : double(g_variant_get_int64(v));
    g_variant_unref(v);
    return d;
  }
  std::optional<std::int64_t> length_us() {
    GVariant* metadata = get("Metadata");
    // The lookup gives null both when the key is absent and when its value is not a 64-bit
    // integer, so both cases end as an empty optional rather than a length of 0.
    GVariant* length = g_variant_lookup_value(metadata, "mpris:length", G_VARIANT_TYPE_INT64);
    std::optional<std::int64_t> out;
    if (length) {
      out = g_variant_get_int64(length);
      g_variant_unref(length);
    }
    g_variant_unref(metadata);
    return out;
  }
  void set_volume(double volume) {
    // The new double is a floating value that the tuple takes over, so just the reply needs
    // releasing. A refused Set throws from call.
    g_variant_unref(call(name_.c_str(), kPath, "org.freedesktop.DBus.Properties", "Set",
                         g_variant_new("(ssv)", kPlayer, "Volume", g_variant_new_double(volume))));
  }

  // Tests the condition before the first sleep, so a state already reached costs no wait. An
  // exception from done, such as a failed bus call, passes straight through and ends the waiting.
  template <class F>
  bool eventually(F done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  // Blocks for up to 5 s and hands the caller a reply it must unref. Floating args are consumed by
  // the GLib call, so callers pass g_variant_new results without releasing them.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, name, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      // The text is copied out because freeing the error also frees its message.
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string(method) + ": " + text);
    }
    return reply;
  }

  GDBusConnection* bus_ = nullptr;
  std::string name_;
};

// Uses the same condition as the early return in Desktop's constructor, so a missing bus gives a
// skip instead of a failed ready().
bool no_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return !address || !*address;
}

TEST(MediaControls, TheStatusFollowsWhatIsHeard) {
  if (no_session_bus()) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
  const struct {
    const char* name;
    const char* stopped_by;
  } cases[] = {
      {"a last track that cannot play", "next_track"},
      {"a pause during the start", "pause"},
      {"a cleared queue", "clear_queue"},
  };
  // Each case gets a new host and a new Desktop, so the state and toasts of one cannot colour the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view by = c.stopped_by;
    HeadlessPlayer host;
    host.routes.add({.hash = "FINE", .seconds = 30});
    // The unplayable track stands last, so after it fails there is no later track to move on to.
    host.routes.add({.hash = "BROKEN", .seconds = 30, .playable = false});
    host.start();
    Desktop desktop(host.process->pid());
    ASSERT_TRUE(desktop.ready());
    json tracks =
        json::array({player_track_json("FINE", "好", 30), player_track_json("BROKEN", "坏", 30)});
    if (by == "pause") {
      // The service is slow: the pause arrives while the start still resolves its stream.
      host.routes.set_reply_delay(300ms);
      int start = host.send("set_queue", {{"tracks", tracks}, {"startIndex", 0}});
      // Half of the 300 ms reply delay: long enough for set_queue to be under way, short enough
      // that its first delayed reply is still out. The interrupted start must still answer ok.
      std::this_thread::sleep_for(150ms);
      host.call("pause");
      EXPECT_EQ(host.answer(start)["ok"], true);
    } else {
      host.call("set_mode", {{"mode", "sequence"}});
      host.call("set_queue", {{"tracks", tracks}, {"startIndex", 0}});
      // Waiting for "Playing" first makes the later "Paused" a real change and not merely the
      // state from before the start.
      EXPECT_TRUE(desktop.eventually([&] { return desktop.status() == "Playing"; }));
      if (by == "next_track") {
        auto reply = host.answer(host.send("next_track"));
        EXPECT_EQ(reply["ok"], false) << reply.dump();
      } else {
        host.call(c.stopped_by);
      }
    }
    // A wrong late change cannot be polled for, so the test gives a leftover start a second to
    // show itself before checking that both views agree on silence.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(host.call("get_snapshot")["is_playing"].get<bool>());
    EXPECT_EQ(desktop.status(), "Paused");
    for (const auto& toast : host.toasts())
      EXPECT_EQ(toast.find("已自动跳过"), std::string::npos) << "nothing was skipped: " << toast;
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST(MediaControls, LengthPositionAndVolumeAreThereForTheDesktop) {
  if (no_session_bus()) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
  HeadlessPlayer host;
  host.routes.add({.hash = "LONG", .seconds = 30});
  host.start();
  Desktop desktop(host.process->pid());
  ASSERT_TRUE(desktop.ready());
  host.call("set_queue", {{"tracks", json::array({player_track_json("LONG", "长", 30)})}});
  // Waiting past 1500 ms leaves room above the 1 s lower bound checked on Position below.
  ASSERT_TRUE(host.poll([](const json& s) { return s["position_ms"].get<int>() > 1500; }, 15s));

  EXPECT_EQ(desktop.length_us(), 30'000'000);
  const double at_us = desktop.number("Position");
  const double snapshot_us = host.call("get_snapshot")["position_ms"].get<double>() * 1000;
  // The two readings are taken one after the other while the track plays, so they may differ by up
  // to a second. The snapshot's milliseconds are scaled first: 1600 ms becomes 1600000 µs.
  EXPECT_NEAR(at_us, snapshot_us, 1'000'000.0);
  EXPECT_GT(at_us, 1'000'000.0);

  EXPECT_DOUBLE_EQ(desktop.number("Volume"), 1.0);
  desktop.set_volume(0.4);  // the desktop's slider
  EXPECT_TRUE(host.poll([](const json& s) { return s["volume"] == 0.4; }, 10s));
  EXPECT_DOUBLE_EQ(desktop.number("Volume"), 0.4);
  host.call("set_volume", {{"volume", 0.7}});  // and the page's
  // Read once without polling: the new volume must be visible on the bus by the time set_volume
  // has been answered.
  EXPECT_DOUBLE_EQ(desktop.number("Volume"), 0.7);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace melvo
