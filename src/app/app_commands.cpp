#include "app/app_commands.h"

#include "app/window/settings_access.h"
#include "app/window/window_control.h"
#include "log/log.h"
#include "platform/dialogs/dialogs.h"
#include "storage/data_folder.h"
#include "util/json_args.h"

namespace melvo::app {

namespace {

// The hot-key configuration as the settings view shows it. The hot-key room's
// load_shortcut_config (the stored `global_shortcuts`, or these defaults) takes its place once it
// exists; until then the defaults stand.
ordered_json shortcut_config_json() {
  ordered_json config;
  config["play_pause"] = "Ctrl+Alt+Space";
  config["next"] = "Ctrl+Alt+Right";
  config["prev"] = "Ctrl+Alt+Left";
  config["vol_up"] = "Ctrl+Alt+Up";
  config["vol_down"] = "Ctrl+Alt+Down";
  config["toggle_window"] = "Ctrl+Alt+M";
  return config;
}

CommandResult set_theme(CommandContext& ctx, const json& args) {
  auto theme = util::required_arg(args, "set_theme", "theme", util::read_string);
  if (!theme) return std::unexpected(theme.error());
  auto resolved_dark = util::optional_arg(args, "set_theme", "resolvedDark", util::read_bool);
  if (!resolved_dark) return std::unexpected(resolved_dark.error());

  std::string normalised = *theme == "dark" ? "dark" : *theme == "system" ? "system" : "light";
  window::DatabaseSettings settings(ctx.state.db);
  if (auto stored = settings.set("theme", normalised); !stored)
    return std::unexpected(stored.error());
  // The page resolves "system" against the desktop's colour scheme and says so in resolvedDark.
  bool dark = resolved_dark->value_or(normalised == "dark");
  if (auto* control = window::window_control()) control->apply_backdrop(dark);
  return ordered_json(nullptr);
}

CommandResult get_app_settings(CommandContext& ctx, const json&) {
  window::DatabaseSettings settings(ctx.state.db);
  ordered_json result;
  result["theme"] = settings.get("theme").value_or("light");
  result["close_behavior"] = settings.get("close_behavior").value_or("tray");
  result["selected_device_id"] = settings.get("audio_device_id").value_or("");
  result["storage_dir"] = ctx.state.data_dir.string();
  result["shortcuts"] = shortcut_config_json();
  return result;
}

CommandResult set_close_behavior(CommandContext& ctx, const json& args) {
  auto behavior = util::required_arg(args, "set_close_behavior", "behavior", util::read_string);
  if (!behavior) return std::unexpected(behavior.error());
  window::DatabaseSettings settings(ctx.state.db);
  if (auto stored = settings.set("close_behavior", *behavior == "exit" ? "exit" : "tray"); !stored)
    return std::unexpected(stored.error());
  return ordered_json(nullptr);
}

CommandResult close_main_window(CommandContext&, const json&) {
  if (auto* control = window::window_control()) control->close_main_window();
  return ordered_json(nullptr);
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
      {"set_theme", set_theme},
      {"get_app_settings", get_app_settings},
      {"set_close_behavior", set_close_behavior},
      {"close_main_window", close_main_window},
      {"open_log_folder", open_log_folder},
  };
}

}  // namespace melvo::app
