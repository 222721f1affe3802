/*
 * Shows a tray icon by exporting a StatusNotifierItem object on the session bus and offering its
 * bus name to the watcher. build() exports the object, claims the name, sends the offer and starts
 * watching, in that order; the replies arrive later on the main loop and set the flags that
 * present() combines. Clicks come back as D-Bus method calls and go to the handlers given to
 * build(). When the watcher returns after an absence, the item has to be offered again, by the
 * owner's callback or by this code.
 */
#include "platform/tray/sni_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdint>

#include "platform/dbus/bus.h"

namespace melvo::platform::tray {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before method_call() sees them, so argument
// types can be relied on there. A property added here also needs a branch in property() unless an
// empty string suits it.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu">
      <arg direction="in" name="x" type="i"/><arg direction="in" name="y" type="i"/>
    </method>
    <method name="Activate">
      <arg direction="in" name="x" type="i"/><arg direction="in" name="y" type="i"/>
    </method>
    <method name="SecondaryActivate">
      <arg direction="in" name="x" type="i"/><arg direction="in" name="y" type="i"/>
    </method>
    <method name="Scroll">
      <arg direction="in" name="delta" type="i"/><arg direction="in" name="orientation" type="s"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
  </interface>
</node>)XML";

using dbus::take_error;

// Only ~Impl cancels, so a cancelled reply means the Impl is gone and its pointer must not be
// touched.
bool cancelled(GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Builds the list of pictures with one entry, or none when the size and the byte count disagree:
// 32 x 32 needs exactly 4096 bytes. The result is a floating reference that the receiving GLib
// call takes over.
GVariant* pixmaps(const Pixmap& p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (p.width > 0 && p.height > 0 &&
      p.argb.size() == static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

}  // namespace

// Its address is the user data of the exported object, the subscriptions and the pending calls, so
// it must stay in one place while they exist; SniTray holds it by pointer.
struct SniTray::Impl {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Shared by the asynchronous calls and cancelled once, at destruction. A rebuild does not cancel
  // them; the generation sorts out their replies.
  GCancellable* cancellable = g_cancellable_new();

  TrayIcon icon;
  TrayEvents events;
  guint object_id = 0;
  std::string bus_name;  // owned while not empty
  // Each build starts a generation; replies meant for an older one are dropped.
  std::uint64_t generation = 0;

  // Nonzero also marks that watching has begun, so later builds do not subscribe twice.
  guint name_watch = 0;
  guint host_signal = 0;
  bool first_look_done = false;
  bool watcher_there = false;
  bool registering = false;      // an offer to the watcher is on its way
  bool accepted = false;         // the watcher took our item
  bool host_registered = false;  // the watcher says a tray shows items
  std::function<void()> appeared;

  ~Impl() {
    // Cancelling comes first so that replies still pending never use this object. The connection
    // is released after the item, the watch and the subscription, which need it to be undone.
    g_cancellable_cancel(cancellable);
    drop_item();
    if (name_watch) g_bus_unwatch_name(name_watch);
    if (host_signal) g_dbus_connection_signal_unsubscribe(connection, host_signal);
    if (connection) g_object_unref(connection);
    if (node) g_dbus_node_info_unref(node);
    g_object_unref(cancellable);
  }

  // Takes the item off the bus. Each part is guarded, so it may run before the first build, after
  // half a build or twice in a row. What is known of the watcher and its host stays, since that
  // does not depend on our item.
  void drop_item() {
    accepted = false;
    registering = false;
    if (object_id) {
      g_dbus_connection_unregister_object(connection, object_id);
      object_id = 0;
    }
    if (!bus_name.empty()) {
      // Waits for the answer, at most two seconds, because build() asks for the same name again
      // right afterwards. A failed release is ignored.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      bus_name.clear();
    }
  }

  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(icon.id.c_str());
    if (name == "Title") return g_variant_new_string(icon.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(icon.picture);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({});
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(icon.picture), icon.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // This fallback is right only for properties of type "s"; one of another type needs its own
    // line above.
    return g_variant_new_string("");  // the icon, overlay and attention names and the movie
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    std::string_view m = method;
    // Answer first: the caller (the panel) must not wait for a window to be built.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // This must precede the unpacking below: Scroll carries an integer and a string, which "(ii)"
    // does not match.
    if (m != "Activate" && m != "ContextMenu") return;  // SecondaryActivate, Scroll: nothing
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // Copied: the handler may rebuild the item, which replaces the events.
    auto handler = m == "Activate" ? self->events.activate : self->events.context_menu;
    if (handler) handler(x, y);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer user_data) {
    return static_cast<Impl*>(user_data)->property(name);
  }

  // Offers the item without waiting. registering stays true until the reply, which keeps
  // on_watcher() from making a second offer at its first look. With no name owned there is nothing
  // to offer.
  void register_with_watcher() {
    if (bus_name.empty()) return;
    registering = true;
    struct Call {
      Impl* impl;
      std::uint64_t generation;
    };
    // Without auto-start, a missing watcher gives an error reply instead of being launched.
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          // The order of the tests matters: after a cancel, call->impl is dangling and must not be
          // read. An offer sent in generation 1 that is answered after a rebuild to 2 changes
          // nothing, so it cannot mark the new item as accepted.
          if (!cancelled(error) && call->generation == call->impl->generation) {
            // Cleared on failure too, so that the first look can offer the item again.
            call->impl->registering = false;
            if (reply) {
              call->impl->accepted = true;
              call->impl->read_host_registered();
            }
          }
          if (error) g_error_free(error);
          delete call;
        },
        new Call{this, generation});
  }

  // A watcher that cannot say whether a host is there counts as having one.
  void read_host_registered() {
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Leaves before data is used, as the Impl it points to no longer exists.
          if (cancelled(error)) {
            g_error_free(error);
            return;
          }
          // Stays true on an error reply or a value that is not a boolean.
          bool registered = true;
          if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
              registered = g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
          }
          if (error) g_error_free(error);
          static_cast<Impl*>(data)->host_registered = registered;
        },
        this);
  }

  // Runs once for the life of the Impl; the watch and the subscription carry over from one build
  // to the next.
  void start_watching() {
    if (name_watch) return;
    // No signal name is given, so one subscription brings in the interface's other signals as
    // well, and the handler picks out two.
    host_signal = g_dbus_connection_signal_subscribe(
        connection, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::string_view s = signal;
          if (s == "StatusNotifierHostRegistered") self->host_registered = true;
          // One host leaving does not tell whether another remains, so the watcher is asked again.
          if (s == "StatusNotifierHostUnregistered") self->read_host_registered();
        },
        this, nullptr);
    // GLib calls one of the two handlers soon after this even if nothing changes, and that call is
    // the first look in on_watcher().
    name_watch = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->on_watcher(true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Impl*>(data)->on_watcher(false);
        },
        this, nullptr);
  }

  void on_watcher(bool there) {
    bool first = !first_look_done;
    first_look_done = true;
    watcher_there = there;
    if (!there) {
      // A watcher that comes back knows nothing of our item, so both answers must be earned anew
      // before present() is true.
      accepted = false;
      host_registered = false;
      return;
    }
    // At the first look the build has just offered the item (or found no watcher a moment ago):
    // offer it again only if it was not taken. Later appearances are a restarted panel.
    if (first) {
      if (!accepted && !registering) register_with_watcher();
      return;
    }
    // With a callback set, nothing is offered here: the callback has to lead to build(), which
    // makes the offer. Without one, the item still exported is offered under its present name.
    if (appeared)
      appeared();
    else
      register_with_watcher();
  }
};

SniTray::SniTray() : impl_(std::make_unique<Impl>()) {}
SniTray::~SniTray() = default;

// The connection and the parsed description are made once and reused. Failing to get either leaves
// things as they were; a failure after drop_item() leaves no item on the bus.
std::expected<void, std::string> SniTray::build(const TrayIcon& icon, TrayEvents events) {
  auto& d = *impl_;
  GError* error = nullptr;
  if (!d.connection) {
    d.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!d.connection) return std::unexpected(take_error(error));
  }
  if (!d.node) {
    d.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!d.node) return std::unexpected(take_error(error));
  }
  d.drop_item();
  // Raised before the new offer, so replies to earlier offers no longer match.
  ++d.generation;
  d.icon = icon;
  d.events = std::move(events);

  static const GDBusInterfaceVTable vtable = {&Impl::method_call, &Impl::get_property, nullptr, {}};
  // Exported before the name is claimed, so whoever finds the name also finds the object behind
  // it.
  d.object_id = g_dbus_connection_register_object(
      d.connection, kItemPath, g_dbus_node_info_lookup_interface(d.node, kItemInterface), &vtable,
      &d, nullptr, &error);
  if (!d.object_id) return std::unexpected(take_error(error));

  // Owned synchronously, so the watcher can look the item up as soon as it is told about it.
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  auto owned = dbus::request_name(d.connection, name);
  // Two failures meet here: the request itself went wrong, or it was answered but the name is not
  // ours. The object is withdrawn in both; bus_name is still empty, so no release is sent.
  if (!owned || !*owned) {
    d.drop_item();
    return std::unexpected(owned ? "总线名称已被占用: " + name : owned.error());
  }
  d.bus_name = name;
  // Offered before watching starts, so that the first look finds registering set and does not
  // offer twice.
  d.register_with_watcher();
  d.start_watching();
  return {};
}

// False right after build(), even a successful one, until the main loop has handled the replies:
// the watcher must be there, have taken the item and have a host to show it.
bool SniTray::present() const {
  const auto& d = *impl_;
  return d.watcher_there && d.accepted && d.host_registered;
}

// Read only when the watcher reappears, so it may be set before or after build(); a new callback
// replaces the old one.
void SniTray::watch_host(std::function<void()> appeared) {
  impl_->appeared = std::move(appeared);
}

std::string SniTray::bus_name() const {
  return impl_->bus_name;
}

}  // namespace melvo::platform::tray
