/*
 * Serves two JSON commands, one listing the output devices and one choosing among them.
 * audio_commands hands out the name and handler table; each handler finds the engine through the
 * installed locator and turns the result into JSON or an error text. A choice is written to the
 * settings before it is applied, so a device that cannot be set does not stop the write.
 */
#include "audio/commands.h"

#include <mutex>

#include "audio/devices.h"
#include "storage/settings.h"
#include "util/json_args.h"

namespace melvo::audio {

namespace {

std::mutex locator_mutex;  // guards locator
EngineLocator locator;

AudioEngine* engine_of(app::AppState& state) {
  EngineLocator find;
  {
    // Copied under the lock and called outside it, so a locator may itself take time or use
    // set_engine_locator without a deadlock.
    std::lock_guard lock(locator_mutex);
    find = locator;
  }
  return find ? find(state) : nullptr;
}

constexpr const char* kNoEngine = "音频引擎尚未就绪";

app::CommandResult list_audio_devices_command(app::CommandContext& ctx, const app::json&) {
  auto* engine = engine_of(ctx.state);
  if (!engine) return std::unexpected(kNoEngine);
  auto devices = list_audio_devices(engine->devices());
  if (!devices) return std::unexpected(devices.error());
  return app::ordered_json::parse(audio_devices_json(*devices));
}

app::CommandResult set_audio_device_command(app::CommandContext& ctx, const app::json& args) {
  // Read before the engine is looked up, so a bad argument is reported even while no engine
  // exists.
  auto device_id = util::optional_arg(args, "set_audio_device", "deviceId", util::read_string);
  if (!device_id) return std::unexpected(device_id.error());
  auto* engine = engine_of(ctx.state);
  if (!engine || !ctx.state.db) return std::unexpected(kNoEngine);
  if (auto ok = set_audio_device(*engine, *ctx.state.db, *device_id); !ok)
    return std::unexpected(ok.error());
  return nullptr;
}

}  // namespace

std::vector<app::NamedCommand> audio_commands() {
  return {
      {"list_audio_devices", &list_audio_devices_command},
      {"set_audio_device", &set_audio_device_command},
  };
}

void set_engine_locator(EngineLocator l) {
  std::lock_guard lock(locator_mutex);
  locator = std::move(l);
}

std::expected<void, std::string> set_audio_device(AudioEngine& engine, storage::Database& db,
                                                  const std::optional<std::string>& device_id) {
  (void)storage::kv_set(db, "audio_device_id", device_id.value_or(""));
  return apply_audio_device(engine, device_id);
}

}  // namespace melvo::audio
