#include "app/commands/commands.h"
#include "app/desktop/shortcuts.h"
#include "app/window/settings_access.h"
#include "log/log.h"
#include "platform/dialogs/dialogs.h"
#include "storage/data_folder.h"

namespace melvo::app::commands {

namespace {

// The hot-key configuration as the settings view shows it: the stored one, or the defaults.
ordered_json shortcut_config_json(storage::Database& db) {
  auto config = desktop::load_shortcut_config(db);
  ordered_json out;
  for (int field = 1; field <= 6; ++field)
    out[std::string(desktop::kShortcutActions[field - 1])] = desktop::shortcut_field(config, field);
  return out;
}

CommandResult get_app_settings(CommandContext& ctx, const json&) {
  window::DatabaseSettings settings(ctx.state.db);
  ordered_json result;
  result["theme"] = settings.get("theme").value_or("light");
  result["close_behavior"] = settings.get("close_behavior").value_or("tray");
  result["selected_device_id"] = settings.get("audio_device_id").value_or("");
  result["storage_dir"] = ctx.state.data_dir.string();
  result["shortcuts"] = shortcut_config_json(*ctx.state.db);
  return result;
}

CommandResult open_log_folder(CommandContext& ctx, const json&) {
  std::filesystem::path folder;
  if (auto logs = log::logs_dir())
    folder = *logs;
  else
    folder = storage::resolve_storage_dir() / "logs";
  std::error_code ec;
  storage::create_private_dirs(folder, ec);
  // A desktop with no file manager is not the page's problem: the path is still the answer.
  (void)ctx.shell.dialogs().open_folder(folder);
  return ordered_json(folder.string());
}

}  // namespace

std::vector<NamedCommand> app_commands() {
  return {
      {"get_app_settings", get_app_settings},
      {"open_log_folder", open_log_folder},
  };
}

}  // namespace melvo::app::commands
