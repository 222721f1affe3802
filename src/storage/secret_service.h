#pragma once
// The Secret Service (freedesktop.org, through libsecret) as the keeper of the protector's key.
// Every call is bounded by `timeout` and never starts a session bus: without
// DBUS_SESSION_BUS_ADDRESS, or when no service owns its bus name, the answer is "not there".
// Inside the storage room only.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace melvo::storage {

enum class ServicePresence {
  present,
  absent,   // no session bus, or nobody owns the service's name on it
  unknown,  // the bus did not answer the question in time
};
ServicePresence secret_service_presence(std::chrono::milliseconds timeout);
bool secret_service_available(std::chrono::milliseconds timeout);  // present
// The stored key text; nothing when none is stored; an error when the service did not answer
// (locked and no unlock in time, cancelled, a D-Bus error), which says nothing about the key.
std::expected<std::optional<std::string>, std::string> secret_service_lookup_key(
    std::chrono::milliseconds timeout);
bool secret_service_store_key(const std::string& key_text, std::chrono::milliseconds timeout);

}  // namespace melvo::storage
