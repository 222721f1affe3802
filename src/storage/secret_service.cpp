/*
 * Asks the session bus whether the Secret Service is running, and keeps one password in it, found
 * again by a fixed attribute. Each query first checks for a bus address, then starts a Deadline
 * whose cancellable goes to the blocking GLib or libsecret call, so the caller waits for an answer
 * or the cancel. Built without libsecret, the same functions answer at once as if there were no
 * bus.
 */
#include "storage/secret_service.h"

#include <cstdlib>

#ifdef MELVO_HAVE_LIBSECRET

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace melvo::storage {

namespace {

constexpr char kPurpose[] = "settings-key";

// Made on first use and kept for the life of the process. Lookup and store must pass the same
// schema and purpose, or a stored key is not found again.
const SecretSchema* key_schema() {
  static const SecretSchema* schema = secret_schema_new(
      "org.melvo.Melvo.SettingsKey", SECRET_SCHEMA_NONE, "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// A cancellable that cancels itself when the time is up, so a service that never answers (or
// shows an unlock prompt nobody answers) cannot hold the caller.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout] {
          std::unique_lock lock(mutex_);
          // The predicate makes a spurious wake-up harmless: the result is false only when the
          // time is up and done_ is still false.
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      // Setting done_ under the mutex keeps the notify from falling between the thread's check and
      // its sleep, which would make join wait out the timeout.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread may be cancelling right now, so it has to end before the cancellable is released.
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialised in this order: the thread uses the others as
  // soon as it starts.
  std::thread thread_;
};

bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && address[0] != '\0';
}

}  // namespace

ServicePresence secret_service_presence(std::chrono::milliseconds timeout) {
  // Without an address GLib would try to autolaunch a bus that outlives us.
  if (!session_bus_named()) return ServicePresence::absent;
  // One deadline spans both steps: with 2000 ms and a connect that takes 1500, the call below is
  // cancelled after about 500.
  Deadline deadline(timeout);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &error);
  if (!bus) {
    // No session to be had: no keyring either.
    g_clear_error(&error);
    return ServicePresence::absent;
  }
  // The bus itself answers NameHasOwner, so asking does not start the service.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), deadline.get(), &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return ServicePresence::unknown;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned ? ServicePresence::present : ServicePresence::absent;
}

bool secret_service_available(std::chrono::milliseconds timeout) {
  return secret_service_presence(timeout) == ServicePresence::present;
}

std::expected<std::optional<std::string>, std::string> secret_service_lookup_key(
    std::chrono::milliseconds timeout) {
  if (!session_bus_named()) return std::nullopt;
  Deadline deadline(timeout);
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), deadline.get(), &error, "purpose",
                                            kPurpose, nullptr);
  // Null means either no match or a failure; only error tells them apart.
  if (!text) {
    if (!error) return std::nullopt;  // answered: nothing stored
    std::string why = error->message ? error->message : "Secret Service error";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  std::string out = text;
  secret_password_free(text);
  return std::optional<std::string>(std::move(out));
}

bool secret_service_store_key(const std::string& key_text, std::chrono::milliseconds timeout) {
  if (!session_bus_named()) return false;
  Deadline deadline(timeout);
  GError* error = nullptr;
  // A stored item with the same attribute is updated, not doubled. The caller learns only that
  // storing failed, not why.
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Melvo settings key",
                                           key_text.c_str(), deadline.get(), &error, "purpose", kPurpose,
                                           nullptr);
  g_clear_error(&error);
  return ok;
}

}  // namespace melvo::storage

#else  // no libsecret: the key file is the only keeper

namespace melvo::storage {

ServicePresence secret_service_presence(std::chrono::milliseconds) {
  return ServicePresence::absent;
}
bool secret_service_available(std::chrono::milliseconds) { return false; }
std::expected<std::optional<std::string>, std::string> secret_service_lookup_key(
    std::chrono::milliseconds) {
  return std::nullopt;
}
bool secret_service_store_key(const std::string&, std::chrono::milliseconds) { return false; }

}  // namespace melvo::storage

#endif
