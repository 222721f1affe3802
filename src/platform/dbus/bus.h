#pragma once
// Small GDBus helpers shared by the platform's objects on the session bus (MPRIS, the tray icon).
// Header only; any thread that owns the connection's call.
#include <gio/gio.h>

#include <expected>
#include <string>

namespace melvo::platform::dbus {

// The error's text, and the error freed; "未知错误" when there is none.
inline std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "未知错误";
  if (error) g_error_free(error);
  return text;
}

// Asks the bus for `name` without queueing (so the caller knows at once): true when we own it now
// or owned it already, false when another connection holds it, an error text when the bus could
// not be asked.
inline std::expected<bool, std::string> request_name(GDBusConnection* connection,
                                                     const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1 || result == 4;  // primary owner, or already the owner
}

}  // namespace melvo::platform::dbus
