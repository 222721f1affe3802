/*
 * Hands a new hot-key configuration to the running desktop host, or to a temporary one when none
 * is set, and answers with the texts that could not be registered, under "conflicts".
 */
#include "app/commands/commands.h"
#include "app/desktop/desktop.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

CommandResult update_shortcuts(CommandContext& ctx, const json& args) {
  auto config =
      util::required_arg(args, "update_shortcuts", "config", desktop::read_shortcut_config_value);
  if (!config) return std::unexpected(config.error());
  std::expected<std::vector<std::string>, std::string> failed;
  if (auto* host = desktop::desktop()) {
    failed = host->update_shortcuts(*config);
  } else {
    // No desktop host (the headless program): the configuration is still checked and stored.
    platform::hotkeys::UngrabbedHotKeys keys;
    // With empty hooks the registration runs at once on this thread, so keys outlives its use.
    desktop::Desktop alone(nullptr, ctx.state.db, nullptr, keys, nullptr, {});
    failed = alone.update_shortcuts(*config);
  }
  // Keys that could not be registered still count as success.
  if (!failed) return std::unexpected(failed.error());
  ordered_json result;
  result["conflicts"] = *failed;
  return result;
}

}  // namespace

std::vector<NamedCommand> desktop_commands() {
  return {
      {"update_shortcuts", update_shortcuts},
  };
}

}  // namespace melvo::app::commands
