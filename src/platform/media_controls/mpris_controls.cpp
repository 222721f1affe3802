/*
 * Publishes the player on the session bus as an MPRIS object and turns the desktop's method calls
 * into MediaButton presses. connect() opens the connection; enable() then registers both
 * interfaces, takes a bus name and starts a thread that iterates a private GMainContext, where
 * method calls and property reads are answered. The setters store their values under one mutex,
 * and those that announce a change emit PropertiesChanged after unlocking. State set before
 * enable() is kept for later reads but not announced.
 */
#include "platform/media_controls/mpris_controls.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/dbus/bus.h"

namespace melvo::platform {

using dbus::take_error;

using audio::ButtonHandler;
using audio::DisplayInfo;
using audio::MediaButton;
using audio::PlaybackStatus;

namespace {

constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// GDBus checks incoming calls and property reads against this text before the callbacks below see
// them. Impl::property() ends in a plain FALSE, so a new property that is not a boolean needs its
// own branch there.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

// D-Bus rejects a message with invalid UTF-8 in a string; outside texts are mended first.
std::string valid_utf8(const std::string& s) {
  // Invalid bytes become U+FFFD, so "a\xFFb" stays readable as three characters. The result is a
  // new allocation, copied and then freed.
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

const char* status_text(PlaybackStatus s) {
  switch (s) {
    case PlaybackStatus::playing:
      return "Playing";
    case PlaybackStatus::paused:
      return "Paused";
    case PlaybackStatus::stopped:
      return "Stopped";
  }
  // Reached when the value is none of the enumerators; the function must still return a string.
  return "Stopped";
}

}  // namespace

// Shared by the binding thread and the D-Bus thread. Its address is the user_data of the
// registered callbacks and is captured by the thread, so it must stay in place until the
// destructor has joined that thread.
struct MprisControls::Impl {
  GMainContext* context = nullptr;
  std::atomic<bool> stopping{false};
  std::thread thread;
  GDBusNodeInfo* node = nullptr;

  // Set by connect() and enable() on the binding thread before the D-Bus thread starts; fixed
  // after.
  GDBusConnection* connection = nullptr;
  // Zero means not registered. enable() and the destructor both test these ids, which lets a
  // half-finished enable() be retried or torn down.
  guint root_id = 0;
  guint player_id = 0;

  std::mutex mutex;  // guards everything below; held to copy in or out, never across a D-Bus call
  bool enabled = false;
  std::string bus_name;
  ButtonHandler handler;
  PlaybackStatus status = PlaybackStatus::stopped;
  bool can_play = false, can_pause = false, can_next = false, can_previous = false;
  bool has_track = false;
  // Raised by each update_display(), so each update gets a new track id, the first ending in
  // "/track/1", even if the title is the same.
  std::uint64_t track_serial = 0;
  std::string title, artist;
  std::optional<std::string> art_url;
  std::optional<std::chrono::milliseconds> length;
  audio::PlayerLink link;
  double volume = 1.0;

  // The caller must hold `mutex`, as this reads the track fields without locking. The returned
  // variant is floating: the announcement or GDBus takes it over.
  GVariant* metadata_locked() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (!has_track) {
      g_variant_builder_add(&b, "{sv}", "mpris:trackid",
                            g_variant_new_object_path("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
      return g_variant_builder_end(&b);
    }
    std::string id = "/org/mpris/MediaPlayer2/melvo/track/" + std::to_string(track_serial);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(id.c_str()));
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
    // xesam:artist is a list of strings in MPRIS, so the single artist text is wrapped in an
    // array. The explicit length of 1 keeps one entry even when the text is empty.
    const gchar* artists[] = {artist.c_str(), nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    if (art_url)
      g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(art_url->c_str()));
    if (length) {
      // MPRIS counts lengths in microseconds: 1500 ms is sent as 1500000. An unknown length leaves
      // the key out instead of sending zero.
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*length).count();
      g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(us));
    }
    return g_variant_builder_end(&b);
  }

  GVariant* property(const char* interface, const char* name) {
    std::string_view n = name;
    if (std::string_view(interface) == kPlayerInterface && (n == "Volume" || n == "Position")) {
      // Asked of the player, with our lock released.
      audio::PlayerLink asked;
      double shown;
      {
        // The callbacks are copied so they can run unlocked. One that called back into
        // show_volume() with the lock held would deadlock, as std::mutex is not recursive.
        std::lock_guard lock(mutex);
        asked = link;
        shown = volume;
      }
      // Without a volume callback the last value given to show_volume() is the answer, or 1.0
      // before the first such call.
      if (n == "Volume") return g_variant_new_double(asked.volume ? asked.volume() : shown);
      // Read on demand, as the interface asks: it is not announced as it moves.
      return g_variant_new_int64(asked.position ? static_cast<gint64>(asked.position().count())
                                                : 0);
    }
    std::lock_guard lock(mutex);
    if (std::string_view(interface) == kRootInterface) {
      if (n == "Identity") return g_variant_new_string("Melvo");
      if (n == "SupportedUriSchemes" || n == "SupportedMimeTypes")
        return g_variant_new_strv(nullptr, 0);
      return g_variant_new_boolean(FALSE);  // CanQuit, CanRaise, HasTrackList
    }
    if (n == "PlaybackStatus") return g_variant_new_string(status_text(status));
    if (n == "Metadata") return metadata_locked();
    if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate") return g_variant_new_double(1.0);
    if (n == "CanGoNext") return g_variant_new_boolean(can_next);
    if (n == "CanGoPrevious") return g_variant_new_boolean(can_previous);
    if (n == "CanPlay") return g_variant_new_boolean(can_play);
    if (n == "CanPause") return g_variant_new_boolean(can_pause);
    // MPRIS clients treat the other Can flags as false when this one is false, so it stays true
    // and the single flags decide.
    if (n == "CanControl") return g_variant_new_boolean(TRUE);
    return g_variant_new_boolean(FALSE);  // CanSeek
  }

  // Announces changed Player properties; `changed` is a floating a{sv}.
  std::expected<void, std::string> announce(GVariant* changed) {
    bool ready;
    {
      std::lock_guard lock(mutex);
      ready = enabled;
    }
    if (!ready || !connection) {
      // The caller handed over a floating variant. Sinking it and dropping the reference frees it
      // on this early exit; on the normal path g_variant_new() takes it over.
      g_variant_unref(g_variant_ref_sink(changed));
      return {};
    }
    GError* error = nullptr;
    // The null destination makes this a broadcast. The last array, for properties invalidated
    // without a value, is empty because the new values are sent along.
    gboolean ok = g_dbus_connection_emit_signal(
        connection, nullptr, kMprisObjectPath, "org.freedesktop.DBus.Properties",
        "PropertiesChanged",
        g_variant_new("(s@a{sv}@as)", kPlayerInterface, changed, g_variant_new_strv(nullptr, 0)),
        &error);
    if (!ok) return std::unexpected(take_error(error));
    return {};
  }

  // Announces one changed Player property; `value` is floating.
  std::expected<void, std::string> announce_one(const char* name, GVariant* value) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The builder takes over the floating value. The result is a dictionary of one entry, such as
    // CanPlay mapped to true.
    g_variant_builder_add(&b, "{sv}", name, value);
    return announce(g_variant_builder_end(&b));
  }

  void press(MediaButton button) {
    ButtonHandler h;
    {
      std::lock_guard lock(mutex);
      // Copied so the handler runs unlocked and may call the setters of this class. It runs on the
      // D-Bus thread, and with no handler set the press is dropped.
      h = handler;
    }
    if (h) h(button);
  }

  void on_player_method(std::string_view method) {
    if (method == "Play")
      press(MediaButton::play);
    else if (method == "Pause")
      press(MediaButton::pause);
    else if (method == "Next")
      press(MediaButton::next);
    else if (method == "Previous")
      press(MediaButton::previous);
    else if (method == "Stop")
      press(MediaButton::stop);
    else if (method == "PlayPause") {
      // The desktop sends one toggle, so the direction comes from the last status given to
      // set_playback_status(): playing becomes pause, while paused and stopped both become play.
      PlaybackStatus shown;
      {
        std::lock_guard lock(mutex);
        shown = status;
      }
      press(shown == PlaybackStatus::playing ? MediaButton::pause : MediaButton::play);
    }
    // Seek, SetPosition and OpenUri are not offered to the desktop and do nothing.
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (std::string_view(interface) == kPlayerInterface) self->on_player_method(method);
    // Every call gets an empty reply, including Raise, Quit and the ignored Player methods, so no
    // caller waits for a timeout. It follows the handler, so a slow handler delays it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*,
                                const gchar* interface, const gchar* name, GError**,
                                gpointer user_data) {
    return static_cast<Impl*>(user_data)->property(interface, name);
  }

  // Only Volume can be set: the desktop's volume slider.
  static gboolean set_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* name, GVariant* value, GError** error,
                               gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (std::string_view(interface) != kPlayerInterface || std::string_view(name) != "Volume" ||
        !g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only", name);
      return FALSE;
    }
    std::function<void(double)> set;
    {
      std::lock_guard lock(self->mutex);
      // Copied out so that the setter can lead to show_volume(), which takes this same mutex. It
      // is empty until set_player_link() supplies one.
      set = self->link.set_volume;
    }
    if (!set) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the player is not ready");
      return FALSE;
    }
    set(g_variant_get_double(value));  // the player clamps it and announces the result
    // TRUE reports success to GDBus. The stored `volume` is left alone here; show_volume() writes
    // it.
    return TRUE;
  }
};

MprisControls::MprisControls() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
}

// Must not run on the D-Bus thread, for instance from within a button handler, because a thread
// cannot join itself.
MprisControls::~MprisControls() {
  auto& d = *impl_;
  if (d.connection) {
    if (d.root_id) g_dbus_connection_unregister_object(d.connection, d.root_id);
    if (d.player_id) g_dbus_connection_unregister_object(d.connection, d.player_id);
    // Closing our private connection also gives the bus name back.
    g_dbus_connection_close_sync(d.connection, nullptr, nullptr);
  }
  if (d.thread.joinable()) {
    // The flag is set before the wakeup so the woken loop sees it. If the thread has tested the
    // flag but not yet blocked, GLib remembers the wakeup and the next iteration returns at once.
    d.stopping.store(true);
    g_main_context_wakeup(d.context);
    d.thread.join();
  }
  // Released after the join, since callbacks still running until then may use the connection, the
  // node data and the context.
  if (d.connection) g_object_unref(d.connection);
  if (d.node) g_dbus_node_info_unref(d.node);
  g_main_context_unref(d.context);
}

std::expected<void, std::string> MprisControls::connect() {
  auto& d = *impl_;
  // A repeated call succeeds without opening a second connection. The member is set at the very
  // end, so a failed attempt can simply be repeated.
  if (d.connection) return {};
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(take_error(error));
  // A private connection: closing it at the end releases everything we own on the bus.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return std::unexpected(take_error(error));
  // With exit-on-close set, GLib would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  d.connection = connection;
  return {};
}

std::expected<void, std::string> MprisControls::enable() {
  auto& d = *impl_;
  if (!d.connection) return std::unexpected("未连接到会话总线");
  // A running thread means an earlier call completed, so this one has nothing left to do.
  if (d.thread.joinable()) return {};
  GError* error = nullptr;
  if (!d.node) {
    d.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!d.node) return std::unexpected(take_error(error));
  }
  static const GDBusInterfaceVTable vtable = {
      &Impl::method_call, &Impl::get_property, &Impl::set_property, {}};
  // Calls are dispatched to the context that is the thread default while registering: ours,
  // which nobody iterates yet, so it can be acquired here.
  g_main_context_push_thread_default(d.context);
  // The id tests let a retry register just what is missing. If the root interface fails, the
  // player one is skipped, because GLib expects an unset GError on entry.
  if (!d.root_id)
    d.root_id = g_dbus_connection_register_object(
        d.connection, kMprisObjectPath, g_dbus_node_info_lookup_interface(d.node, kRootInterface),
        &vtable, &d, nullptr, &error);
  if (d.root_id && !d.player_id)
    d.player_id = g_dbus_connection_register_object(
        d.connection, kMprisObjectPath, g_dbus_node_info_lookup_interface(d.node, kPlayerInterface),
        &vtable, &d, nullptr, &error);
  g_main_context_pop_thread_default(d.context);
  // Whatever did register is kept for the next enable() or for the destructor to remove.
  if (!d.root_id || !d.player_id) return std::unexpected(take_error(error));

  // Owned synchronously so a desktop (or a test) finds us as soon as this returns. Should the name
  // be taken (another player of ours on this bus), MPRIS allows a per-instance suffix.
  std::string names[] = {kMprisBusName,
                         std::string(kMprisBusName) + ".instance" + std::to_string(::getpid())};
  // An error from request_name() ends the attempt, while a false result means the name is taken
  // and moves on to the suffixed one, such as ".instance4242" for process 4242.
  bool owned = false;
  for (const auto& name : names) {
    auto requested = dbus::request_name(d.connection, name);
    if (!requested) return std::unexpected(requested.error());
    if (*requested) {
      owned = true;
      std::lock_guard lock(d.mutex);
      d.bus_name = name;
      break;
    }
  }
  if (!owned) return std::unexpected(std::string("总线名称已被占用: ") + kMprisBusName);

  // Calls that arrived since the registration have been queued in the context and are answered
  // once this loop starts.
  d.thread = std::thread([&d] {
    g_main_context_push_thread_default(d.context);
    while (!d.stopping.load()) g_main_context_iteration(d.context, TRUE);
    g_main_context_pop_thread_default(d.context);
  });
  {
    std::lock_guard lock(d.mutex);
    // Set last: from here on announce() really emits. Earlier changes are not sent again, but
    // property reads return them.
    d.enabled = true;
  }
  return {};
}

std::expected<void, std::string> MprisControls::enable_button(MediaButton button) {
  auto& d = *impl_;
  const char* name = nullptr;
  {
    // The flags only ever go from false to true; no method here withdraws a button.
    std::lock_guard lock(d.mutex);
    switch (button) {
      case MediaButton::play:
        d.can_play = true;
        name = "CanPlay";
        break;
      case MediaButton::pause:
        d.can_pause = true;
        name = "CanPause";
        break;
      case MediaButton::next:
        d.can_next = true;
        name = "CanGoNext";
        break;
      case MediaButton::previous:
        d.can_previous = true;
        name = "CanGoPrevious";
        break;
      // Stop lands here because MPRIS has no CanStop property. The Stop method still reaches the
      // handler without being enabled.
      default:
        return std::unexpected("MPRIS 不提供该按钮");
    }
  }
  // Called after the lock's scope has ended, since announce() takes the same mutex.
  return d.announce_one(name, g_variant_new_boolean(TRUE));
}

std::expected<void, std::string> MprisControls::set_button_handler(ButtonHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // A press that has already copied the old handler may still run it after this returns.
  impl_->handler = std::move(handler);
  return {};
}

std::expected<void, std::string> MprisControls::update_display(const DisplayInfo& info) {
  auto& d = *impl_;
  GVariant* metadata;
  {
    std::lock_guard lock(d.mutex);
    d.has_track = true;
    ++d.track_serial;
    d.title = valid_utf8(info.title);
    d.artist = valid_utf8(info.artist);
    if (info.art_url) d.art_url = valid_utf8(*info.art_url);
    d.length = info.length;
    // Built under the same lock as the writes, so title, artist and track id belong together; sent
    // once unlocked.
    metadata = d.metadata_locked();
  }
  return d.announce_one("Metadata", metadata);
}

std::string MprisControls::bus_name() const {
  // Returns a copy taken under the lock; it is empty until enable() has obtained a name.
  std::lock_guard lock(impl_->mutex);
  return impl_->bus_name;
}

// Also steers PlayPause, which reads the stored status. A failed announcement is dropped, yet
// later reads still give the new value.
void MprisControls::set_playback_status(PlaybackStatus status) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    d.status = status;
  }
  (void)d.announce_one("PlaybackStatus", g_variant_new_string(status_text(status)));
}

// Just reports a volume to the desktop: it does not call the link's set_volume, so a change made
// by the player does not loop back to it.
void MprisControls::show_volume(double volume) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    d.volume = volume;
  }
  (void)d.announce_one("Volume", g_variant_new_double(volume));
}

// These callbacks are later invoked on the D-Bus thread, so they must tolerate being called from
// there. Each may be empty.
void MprisControls::set_player_link(audio::PlayerLink link) {
  std::lock_guard lock(impl_->mutex);
  impl_->link = std::move(link);
}

}  // namespace melvo::platform
