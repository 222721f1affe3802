/*
 * Lists the audio devices and switches between them through the engine that the player owns. Both
 * commands answer with the same error text while there is no player.
 */
#include "app/commands/commands.h"
#include "audio/device_choice.h"
#include "audio/devices.h"
#include "player/coordinator.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

constexpr const char* kNoEngine = "音频引擎尚未就绪";

// The one engine, reached through the player; null until start-up has built it.
audio::AudioEngine* engine_of(AppState& state) {
  // The pointer is borrowed from the player, so it must not be kept beyond the player's life.
  return state.player ? &state.player->engine() : nullptr;
}

CommandResult list_audio_devices(CommandContext& ctx, const json&) {
  auto* engine = engine_of(ctx.state);
  if (!engine) return std::unexpected(kNoEngine);
  auto devices = audio::list_audio_devices(engine->devices());
  if (!devices) return std::unexpected(devices.error());
  // The device list arrives as JSON text. Parsing it as ordered_json keeps the key order of that
  // text.
  return ordered_json::parse(audio::audio_devices_json(*devices));
}

CommandResult set_audio_device(CommandContext& ctx, const json& args) {
  // An absent deviceId is not an error: it is passed on as an empty optional.
  auto device_id = util::optional_arg(args, "set_audio_device", "deviceId", util::read_string);
  if (!device_id) return std::unexpected(device_id.error());
  auto* engine = engine_of(ctx.state);
  // The database is checked too because it is dereferenced below.
  if (!engine || !ctx.state.db) return std::unexpected(kNoEngine);
  if (auto ok = audio::set_audio_device(*engine, *ctx.state.db, *device_id); !ok)
    return std::unexpected(ok.error());
  return nullptr;
}

}  // namespace

std::vector<NamedCommand> audio_commands() {
  return {
      {"list_audio_devices", &list_audio_devices},
      {"set_audio_device", &set_audio_device},
  };
}

}  // namespace melvo::app::commands
