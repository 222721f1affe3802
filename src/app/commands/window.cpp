/*
 * Stores the theme and the close behaviour and passes window requests to the window control. A
 * setting is reduced to a known value and written to the database before the window is touched, so
 * a failed write changes nothing on screen. Without a window control the settings are still stored
 * and the commands still answer null.
 */
#include "app/commands/commands.h"
#include "app/window/settings_access.h"
#include "app/window/window_control.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

CommandResult set_theme(CommandContext& ctx, const json& args) {
  auto theme = util::required_arg(args, "set_theme", "theme", util::read_string);
  if (!theme) return std::unexpected(theme.error());
  auto resolved_dark = util::optional_arg(args, "set_theme", "resolvedDark", util::read_bool);
  if (!resolved_dark) return std::unexpected(resolved_dark.error());

  // The match is exact and everything unknown falls back to light: "system" stays "system", while
  // "Dark" is stored as "light".
  std::string normalised = *theme == "dark" ? "dark" : *theme == "system" ? "system" : "light";
  window::DatabaseSettings settings(ctx.state.db);
  if (auto stored = settings.set("theme", normalised); !stored)
    return std::unexpected(stored.error());
  // The page resolves "system" against the desktop's colour scheme and says so in resolvedDark.
  bool dark = resolved_dark->value_or(normalised == "dark");
  // resolvedDark wins over the theme's name. Without it, "dark" gives true and both "light" and
  // "system" give false.
  if (auto* control = window::window_control()) control->apply_backdrop(dark);
  return ordered_json(nullptr);
}

CommandResult set_close_behavior(CommandContext& ctx, const json& args) {
  auto behavior = util::required_arg(args, "set_close_behavior", "behavior", util::read_string);
  if (!behavior) return std::unexpected(behavior.error());
  window::DatabaseSettings settings(ctx.state.db);
  // Only the exact text "exit" is stored as such; any other text, even an empty one, is stored as
  // "tray".
  if (auto stored = settings.set("close_behavior", *behavior == "exit" ? "exit" : "tray"); !stored)
    return std::unexpected(stored.error());
  return ordered_json(nullptr);
}

CommandResult close_main_window(CommandContext&, const json&) {
  if (auto* control = window::window_control()) control->close_main_window();
  return ordered_json(nullptr);
}

}  // namespace

std::vector<NamedCommand> window_commands() {
  return {
      {"set_theme", set_theme},
      {"set_close_behavior", set_close_behavior},
      {"close_main_window", close_main_window},
  };
}

}  // namespace melvo::app::commands
