// A stand-in for the desktop panel's tray watcher, for tests and demos: owns
// org.kde.StatusNotifierWatcher on the session bus, records the items that register and answers
// IsStatusNotifierHostRegistered. Kill it and start it again to play a panel restart.
//
// Usage: fake_sn_watcher [--no-host]
// Prints "ready" once it owns the name, then "registered <bus name> <sender>" for every accepted
// registration and "unregistered <bus name>" when an item's owner leaves the bus.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// GDBus checks incoming calls against this description, so method_call sees just the two methods,
// each with one string argument, and get_property just the three readable properties. main
// registers the first interface in it, so a second one added here would not be served by itself.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" name="service" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" name="service" type="s"/></method>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// One accepted registration. It lives from method_call until on_owner_gone erases it, and its
// watch must be given up at the same time.
struct Item {
  std::string service;  // as registered: a bus name, or sender + object path
  std::string owner;    // the unique name that owns it
  guint watch = 0;
};

// The single state object, on main's stack. Its address is the user data of the D-Bus callbacks,
// which run on the main loop's thread, so the list needs no lock.
struct Watcher {
  bool host = true;
  GDBusConnection* connection = nullptr;
  std::vector<Item> items;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
};

// A null destination makes the signal a broadcast. The floating args variant is taken over by the
// call, so callers do not release it.
void emit(Watcher& w, const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(w.connection, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", signal, args, nullptr);
}

// Runs when a watched name has no owner, which includes a name that nobody owned when it was
// registered: such an item is announced as registered and then removed again once the loop runs.
void on_owner_gone(GDBusConnection*, const gchar* name, gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  for (auto it = w.items.begin(); it != w.items.end(); ++it) {
    // For an item registered by path, the watched name is the sender. With sender :1.42 and path
    // /Item, the service is ":1.42/Item" and the owner ":1.42", so the owner is what matches here.
    if (it->owner != name && it->service != name) continue;
    std::printf("unregistered %s\n", it->service.c_str());
    std::fflush(stdout);
    emit(w, "StatusNotifierItemUnregistered", g_variant_new("(s)", it->service.c_str()));
    // The watch id has to be read before erase destroys the item. The erase also invalidates the
    // iterator, so the function returns at once and removes at most one item per call.
    g_bus_unwatch_name(it->watch);
    w.items.erase(it);
    return;
  }
}

// Every path answers the invocation exactly once, since a caller left without a reply would wait
// until its call times out.
void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  const gchar* arg = nullptr;
  // "&s" borrows the text from parameters, so it must not be freed. The strings built below are
  // copies and may outlive the call.
  g_variant_get(parameters, "(&s)", &arg);
  // Registering a host succeeds but changes nothing: whether a host is reported depends on the
  // command line alone.
  if (std::string_view(method) == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // An object path alone names an item on the sender's connection.
  std::string service = arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
  // This is the name to watch. When the argument is a bus name it is kept as given, even if it is
  // a well-known name and not the sender's unique one.
  std::string owner = arg[0] == '/' ? std::string(sender) : std::string(arg);
  for (const auto& item : w.items) {
    // A repeat still gets a successful reply, but no second watch, printed line or signal.
    if (item.service == service) {  // the same item again: nothing new
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
  }
  Item item{service, owner, 0};
  // The vanished callback is delivered by the main loop, so it cannot run before the item has been
  // added to the list below.
  item.watch =
      g_bus_watch_name_on_connection(w.connection, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     nullptr, on_owner_gone, &w, nullptr);
  w.items.push_back(item);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  std::printf("registered %s %s\n", service.c_str(), sender);
  std::fflush(stdout);
  emit(w, "StatusNotifierItemRegistered", g_variant_new("(s)", service.c_str()));
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  std::string_view n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(w.host);
  // What falls past this line is RegisteredStatusNotifierItems, the one other property in the
  // description. With no items it is an empty string array.
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : w.items) g_variant_builder_add(&b, "s", item.service.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

int main(int argc, char** argv) {
  Watcher w;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--no-host") w.host = false;
  GError* error = nullptr;
  w.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!w.connection) {
    std::fprintf(stderr, "fake_sn_watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // can call it straight away.
  g_dbus_connection_register_object(w.connection, "/StatusNotifierWatcher", node->interfaces[0],
                                    &vtable, &w, nullptr, nullptr);
  w.loop = g_main_loop_new(nullptr, FALSE);
  // Without DO_NOT_QUEUE the program would wait in line behind a real panel's watcher. With it, a
  // name already in use leads to the second callback, which ends the loop with exit code 1.
  g_bus_own_name_on_connection(
      w.connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Output to a pipe is block buffered, so without the flush a test waiting for "ready"
        // would not see it.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        std::fprintf(stderr, "fake_sn_watcher: the name is taken\n");
        static_cast<Watcher*>(data)->exit_code = 1;
        g_main_loop_quit(static_cast<Watcher*>(data)->loop);
      },
      &w, nullptr);
  auto quit = [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  // GLib runs these handlers from the main loop and not in signal context, so quitting the loop
  // here is allowed. Both signals leave the exit code at 0.
  g_unix_signal_add(SIGTERM, quit, w.loop);
  g_unix_signal_add(SIGINT, quit, w.loop);
  g_main_loop_run(w.loop);
  return w.exit_code;
}
