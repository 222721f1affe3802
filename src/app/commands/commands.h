#pragma once
// The IPC adapters, one file per room they call: each command reads its camelCase arguments with
// the strict readers (before any side effect), calls the room's plain C++ function and shapes its
// answer as JSON, passing the room's error text through unchanged. No rule of a room lives here.
// The command table (app/command_table.cpp) takes each file's list. Worker threads.
#include <vector>

#include "app/command.h"

namespace melvo::app::commands {

// The answer of an operation without a value: null, or its error text unchanged.
inline CommandResult null_or(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return ordered_json(nullptr);
}

// app.cpp: the settings overview and the log folder.
std::vector<NamedCommand> app_commands();
// window.cpp: theme, close behaviour and closing the main window.
std::vector<NamedCommand> window_commands();
// storage.cpp: play history, the data folder and the manual backup.
std::vector<NamedCommand> storage_commands();
// account.cpp: sign-in, logout, the stored account's profile and the VIP reward.
std::vector<NamedCommand> account_commands();
// service.cpp: search, suggestions and lyrics.
std::vector<NamedCommand> service_commands();
// catalogue.cpp: singers, albums, rankings, recommendations, public and cloud playlists.
std::vector<NamedCommand> catalogue_commands();
// audio.cpp: the output devices.
std::vector<NamedCommand> audio_commands();
// player.cpp: playback, volume, modes, the queue and quality.
std::vector<NamedCommand> player_commands();
// desktop.cpp: the global hot-keys.
std::vector<NamedCommand> desktop_commands();

}  // namespace melvo::app::commands
