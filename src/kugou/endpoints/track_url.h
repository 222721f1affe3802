#pragma once
// Stream URLs of one file of a track in one quality, from the service's tracker: a verification
// (cached in the client), an authorisation, and up to two tracker lookups.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kugou/service_config.h"
#include "runtime/cancellation.h"

namespace melvo::kugou {

class KugouClient;

// The preferred stream first, then the fall-backs; or an error text.
std::expected<std::vector<std::string>, std::string> resolve_track_url(
    KugouClient& client, const std::optional<std::int64_t>& album_audio_id, std::string_view hash,
    std::string_view quality, const std::optional<std::string>& album_id,
    const std::optional<runtime::CancellationToken>& cancel);

std::vector<std::string> parse_track_url_reply(const nlohmann::json& reply);

// Only plain or secure web URLs, and not the containers the player cannot stream.
bool check_stream_url(std::string_view url);

// Whether a stream or cover URL from the service may be fetched: never one that names this
// machine or a private network, unless the service itself is on this machine (tests, demos).
bool media_url_allowed(std::string_view url, const ServiceConfig& config);

// A signed 64-bit decimal (optional sign, digits only); 0 for anything else.
std::int64_t album_number(const std::optional<std::string>& album_id);

}  // namespace melvo::kugou
