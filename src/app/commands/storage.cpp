/*
 * Serves the play history, the data folder and the manual backup from the database and data_dir
 * held in ctx.state. Moving the folder and making a backup both save the player's snapshot first,
 * so that the stored data is current when it is copied. Choosing a folder and moving to it are
 * separate commands: the picker only returns a path, which the page then sends to set_storage_dir.
 */
#include "app/commands/commands.h"
#include "app/snapshot_hook.h"
#include "platform/dialogs/dialogs.h"
#include "storage/data_folder.h"
#include "storage/database.h"
#include "storage/history.h"
#include "storage/maintenance.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

namespace fs = std::filesystem;
using storage::display_path;

CommandResult get_history(CommandContext& ctx, const json& args) {
  auto limit = util::required_arg(args, "get_history", "limit", util::read_u32);
  if (!limit) return std::unexpected(limit.error());
  // list_history takes a reference, so a missing database must be caught before the dereference.
  // The same holds in clear_history, while the move and the backup are given a pointer that may be
  // null.
  if (!ctx.state.db) return std::unexpected(std::string(storage::kLockFailed));
  auto rows = storage::list_history(*ctx.state.db, *limit);
  if (!rows) return std::unexpected(rows.error());
  // Starts as an array so that an empty history answers [] and not null.
  json out = json::array();
  for (const auto& row : *rows) out.push_back(storage::history_entry_json(row));
  return out;
}

CommandResult clear_history(CommandContext& ctx, const json&) {
  if (!ctx.state.db) return std::unexpected(std::string(storage::kLockFailed));
  if (auto r = storage::clear_history(*ctx.state.db); !r) return std::unexpected(r.error());
  return json(nullptr);
}

CommandResult get_storage_dir(CommandContext& ctx, const json&) {
  return json(display_path(ctx.state.data_dir));
}

CommandResult pick_storage_folder(CommandContext& ctx, const json&) {
  // Commands already run on a worker, so the picker may block here; the dialog itself goes to
  // the main loop inside the shell.
  try {
    auto chosen = ctx.shell.dialogs().pick_folder();
    // Closing the picker without a choice is not an error; the page tells it from a folder by the
    // null.
    if (!chosen) return json(nullptr);
    return json(display_path(*chosen));
  } catch (const std::exception& e) {
    // An exception from the picker becomes an ordinary error text here instead of leaving the
    // command.
    return std::unexpected("打开文件夹选择器失败: " + std::string(e.what()));
  }
}

CommandResult set_storage_dir(CommandContext& ctx, const json& args) {
  auto new_dir = util::required_arg(args, "set_storage_dir", "newDir", util::read_string);
  if (!new_dir) return std::unexpected(new_dir.error());
  // Checked before the hook and the move, so a refused path ends the command with nothing saved or
  // moved.
  auto target = storage::prepare_storage_dir(*new_dir);
  if (!target) return std::unexpected(target.error());
  // Must come before the move, or the moved data would lack the latest snapshot.
  run_save_snapshot_hook(ctx.state);
  auto shown = storage::move_storage_dir(ctx.state.db.get(), ctx.state.data_dir, *target);
  if (!shown) return std::unexpected(shown.error());
  return json(*shown);
}

CommandResult open_storage_folder(CommandContext& ctx, const json&) {
  fs::path folder = ctx.state.data_dir;
  std::error_code ec;
  storage::create_private_dirs(folder, ec);
  auto absolute = fs::absolute(folder, ec);
  // Opening is a best effort: the answer is the path whether or not a file manager appeared.
  if (!ec) (void)ctx.shell.dialogs().open_folder(absolute);
  return json(display_path(folder));
}

CommandResult backup_database_now(CommandContext& ctx, const json&) {
  // Run before the backup so that the copy includes the present player state.
  run_save_snapshot_hook(ctx.state);
  auto shown = storage::backup_database_now(ctx.state.db.get(), ctx.state.data_dir);
  if (!shown) return std::unexpected(shown.error());
  return json(*shown);
}

}  // namespace

std::vector<NamedCommand> storage_commands() {
  return {
      {"get_history", get_history},
      {"clear_history", clear_history},
      {"get_storage_dir", get_storage_dir},
      {"pick_storage_folder", pick_storage_folder},
      {"set_storage_dir", set_storage_dir},
      {"open_storage_folder", open_storage_folder},
      {"backup_database_now", backup_database_now},
  };
}

}  // namespace melvo::app::commands
