#pragma once
// The Secret Service (freedesktop.org, through libsecret) as the keeper of the protector's key.
// Every call is bounded by `timeout` and never starts a session bus: without
// DBUS_SESSION_BUS_ADDRESS, or when no service owns its bus name, the answer is "not there".
// Inside the storage room only.
#include <chrono>
#include <optional>
#include <string>

namespace melvo::storage {

bool secret_service_available(std::chrono::milliseconds timeout);
// The stored key text, or nothing (none stored, locked, no answer in time).
std::optional<std::string> secret_service_lookup_key(std::chrono::milliseconds timeout);
bool secret_service_store_key(const std::string& key_text, std::chrono::milliseconds timeout);

}  // namespace melvo::storage
