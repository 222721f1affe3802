// The media controls on a real session bus, driven by a D-Bus client as a desktop would. Needs a
// session bus of its own: run under dbus-run-session (scripts/test does).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "audio/media_events.h"
#include "platform/media_controls/mpris_controls.h"

namespace melvo::audio {
namespace {

using namespace std::chrono_literals;

// An empty variable counts as unset. The pointer refers to the environment itself, so a later
// setenv can invalidate it; copy the text before changing the variable.
const char* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address ? address : nullptr;
}

// A bus client with its own connection and main context. Method calls block until the reply, while
// signals only queue up until saw_change runs the context. Check connected() before any call.
class Client {
 public:
  explicit Client(std::string name) : name_(std::move(name)) {
    context_ = g_main_context_new();
    GError* error = nullptr;
    // GDBus delivers a subscription's signals to the context that is the thread default at the
    // time of subscribing. Without this push they would go to the global default context, which
    // nothing here runs.
    g_main_context_push_thread_default(context_);
    // A private connection instead of the shared one from g_bus_get_sync, so that the client is a
    // separate peer on the bus. The address must not be null, which is why the tests assert
    // session_bus() first.
    connection_ = g_dbus_connection_new_for_address_sync(
        session_bus(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_) {
      subscription_ = g_dbus_connection_signal_subscribe(
          connection_, name_.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
          platform::kMprisObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer self) {
            // The signal carries (sa{sv}as): the interface, the changed values and the invalidated
            // names. Only child 1, the changed values, is recorded.
            GVariant* changed = g_variant_get_child_value(params, 1);
            GVariantIter it;
            g_variant_iter_init(&it, changed);
            const gchar* key;
            GVariant* value;
            // "&s" lends the key, which push_back copies into a string; "v" hands over a reference
            // that has to be released in each round.
            while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
              static_cast<Client*>(self)->changed_.push_back(key);
              g_variant_unref(value);
            }
            g_variant_unref(changed);
          },
          this, nullptr);
    }
    g_main_context_pop_thread_default(context_);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~Client() {
    if (connection_) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Runs what is still queued for the context, after unsubscribing and closing and before the
    // last reference goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // Blocks this thread for up to 5 seconds, and no main loop runs meanwhile, so the controls have
  // to answer from another thread. A failed call marks the test as failed but lets it go on.
  void call(const char* method) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, name_.c_str(), platform::kMprisObjectPath, "org.mpris.MediaPlayer2.Player",
        method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }

  // The value of a Player property; the caller unrefs it.
  GVariant* get(const char* property) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, name_.c_str(), platform::kMprisObjectPath, "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", property),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << property << ": " << error->message;
      g_error_free(error);
      return nullptr;
    }
    GVariant* value = nullptr;
    // Unpacking "v" gives a new reference, so the value outlives the reply released next.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // Runs the client's signal dispatch until `key` was announced or the timeout passes.
  bool saw_change(const std::string& key, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Does not block: it dispatches what has arrived and returns, so the deadline is checked
      // again after the short sleep.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      for (const auto& k : changed_)
        if (k == key) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool connected() const { return connection_ != nullptr; }

 private:
  std::string name_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  // Names in order of arrival, never cleared: saw_change also returns true for a change announced
  // before it was called.
  std::vector<std::string> changed_;
};

// Takes the command out of the channel, so successive calls return successive commands. A timeout
// gives nullopt, which equals no command and so fails the caller's comparison.
std::optional<MediaKeyCommand> next_key(MediaKeyChannel& keys, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto k = keys.try_receive()) return k;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(Mpris, DesktopButtonsReachTheKeyChannel) {
  ASSERT_TRUE(session_bus()) << "DBUS_SESSION_BUS_ADDRESS is not set: run this test under "
                                "dbus-run-session (scripts/test does)";
  platform::MprisControls controls;
  auto keys = std::make_shared<MediaKeyChannel>();
  auto bound = bind_media_controls(controls, keys);
  ASSERT_TRUE(bound) << bound.error();
  // Another test process on the same bus may hold the main name; then ours has a suffix.
  EXPECT_TRUE(controls.bus_name().starts_with(platform::kMprisBusName));
  // Uses the name really obtained, since the plain one may belong to another process.
  Client client(controls.bus_name());
  ASSERT_TRUE(client.connected());

  client.call("PlayPause");  // shown as stopped: play
  EXPECT_EQ(next_key(*keys, 5s), MediaKeyCommand::play);
  // PlayPause is decided by the status shown, so this has to come before the second press, which
  // would otherwise give play again.
  set_smtc_playback_status(controls, true);  // what the player shows once it plays
  client.call("PlayPause");                  // shown as playing: pause
  EXPECT_EQ(next_key(*keys, 5s), MediaKeyCommand::pause);
  client.call("Next");
  EXPECT_EQ(next_key(*keys, 5s), MediaKeyCommand::next);
  client.call("Previous");
  EXPECT_EQ(next_key(*keys, 5s), MediaKeyCommand::previous);
  client.call("Stop");  // answered, but nothing reaches the player
  client.call("Play");  // calls are served in order, so Stop's result is in by now
  EXPECT_EQ(next_key(*keys, 5s), MediaKeyCommand::play);
  // Play was the next command after Previous and nothing is left over, so Stop put nothing into
  // the channel.
  EXPECT_EQ(keys->size(), 0u);
}

TEST(Mpris, MetadataAndStatusAreShownAndAnnounced) {
  ASSERT_TRUE(session_bus()) << "DBUS_SESSION_BUS_ADDRESS is not set: run this test under "
                                "dbus-run-session (scripts/test does)";
  platform::MprisControls controls;
  // Shown before the binding, as the start-up restore does; published when it binds.
  ASSERT_TRUE(update_smtc_display(controls, "晴天", "周", std::string("http://img/{size}/c.jpg"),
                                  std::chrono::seconds(269)));
  ASSERT_TRUE(bind_media_controls(controls, std::make_shared<MediaKeyChannel>()));
  // Subscribes before the update further down; a signal sent earlier would not reach this client.
  Client client(controls.bus_name());
  ASSERT_TRUE(client.connected());

  // An ASSERT in here leaves only the lambda, so the test goes on after a failed check.
  auto check_metadata = [&](const char* title, const char* artist, gint64 length_us,
                            const char* art) {
    GVariant* metadata = client.get("Metadata");
    ASSERT_TRUE(metadata);
    GVariantDict dict;
    g_variant_dict_init(&dict, metadata);
    const gchar* t = nullptr;
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "xesam:title", "&s", &t));
    EXPECT_STREQ(t, title);
    GVariant* artists = g_variant_dict_lookup_value(&dict, "xesam:artist", G_VARIANT_TYPE("as"));
    ASSERT_TRUE(artists);
    gsize n = 0;
    // Only the array is newly allocated. Its strings belong to `artists`, so g_free is enough and
    // has to come after the comparison.
    const gchar** list = g_variant_get_strv(artists, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0], artist);
    g_free(list);
    g_variant_unref(artists);
    gint64 length = 0;
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "mpris:length", "x", &length));
    EXPECT_EQ(length, length_us);
    const gchar* url = nullptr;
    ASSERT_TRUE(g_variant_dict_lookup(&dict, "mpris:artUrl", "&s", &url));
    EXPECT_STREQ(url, art);
    g_variant_dict_clear(&dict);
    g_variant_unref(metadata);
  };
  // MPRIS lengths are in microseconds: 269 s becomes 269'000'000. The {size} in the cover URL was
  // filled in as 240.
  check_metadata("晴天", "周", 269'000'000, "http://img/240/c.jpg");

  // Outside text that is not UTF-8 is mended, and the change is announced.
  ASSERT_TRUE(update_smtc_display(controls, std::string("bad\xff title"), "singer", std::nullopt,
                                  std::chrono::seconds(1)));
  EXPECT_TRUE(client.saw_change("Metadata"));
  // The byte ff became U+FFFD, which is EF BF BD in UTF-8. The update passed no cover, and the
  // earlier one stays.
  check_metadata("bad\xEF\xBF\xBD title", "singer", 1'000'000, "http://img/240/c.jpg");

  set_smtc_playback_status(controls, true);
  EXPECT_TRUE(client.saw_change("PlaybackStatus"));
  GVariant* status = client.get("PlaybackStatus");
  ASSERT_TRUE(status);
  EXPECT_STREQ(g_variant_get_string(status, nullptr), "Playing");
  g_variant_unref(status);
  GVariant* can_next = client.get("CanGoNext");
  ASSERT_TRUE(can_next);
  EXPECT_TRUE(g_variant_get_boolean(can_next));
  g_variant_unref(can_next);
}

TEST(Mpris, WithoutASessionBusTheBindingFailsAndNothingElseDoes) {
  const char* saved = session_bus();
  // Copied before setenv below, which may invalidate the pointer in `saved`.
  std::string keep = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/melvo-test-bus", 1);
  {
    // The inner block destroys the controls while the unusable address is still set; the variable
    // is restored only afterwards, for later tests in this process.
    platform::MprisControls controls;
    auto bound = bind_media_controls(controls, std::make_shared<MediaKeyChannel>());
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().starts_with("获取原生 SMTC 失败: ")) << bound.error();
    // Display and status still work; there is just no one to tell.
    EXPECT_TRUE(update_smtc_display(controls, "t", "s", std::nullopt));
    set_smtc_playback_status(controls, true);
  }
  if (saved)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace melvo::audio
