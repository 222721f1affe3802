#include "storage/commands.h"

#include <sys/stat.h>

#include <mutex>

#include "log/log.h"
#include "platform/dialogs/dialogs.h"
#include "storage/data_folder.h"
#include "storage/database.h"
#include "storage/files.h"
#include "storage/history.h"
#include "storage/snapshot_hook.h"
#include "util/json_args.h"
#include "util/text.h"

namespace melvo::storage {

namespace {

namespace fs = std::filesystem;
using app::CommandContext;
using app::CommandResult;
using json = nlohmann::json;

std::mutex g_hook_mutex;
SaveSnapshotHook g_hook;  // guarded by g_hook_mutex

// How a path is shown to the page; bytes that are not UTF-8 become replacement characters.
std::string display(const fs::path& p) { return util::lossy_utf8(p.string()); }

bool metadata_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Two names for one file (a different spelling, a link) count as the same: copying the live
// database over itself would replace it under its own open connection.
bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

CommandResult get_history(CommandContext& ctx, const json& args) {
  auto limit = util::required_arg(args, "get_history", "limit", util::read_u32);
  if (!limit) return std::unexpected(limit.error());
  if (!ctx.state.db) return std::unexpected(std::string(kLockFailed));
  auto rows = list_history(*ctx.state.db, *limit);
  if (!rows) return std::unexpected(rows.error());
  json out = json::array();
  for (const auto& row : *rows) out.push_back(history_entry_json(row));
  return out;
}

CommandResult clear_history_command(CommandContext& ctx, const json&) {
  if (!ctx.state.db) return std::unexpected(std::string(kLockFailed));
  if (auto r = clear_history(*ctx.state.db); !r) return std::unexpected(r.error());
  return json(nullptr);
}

CommandResult get_storage_dir(CommandContext& ctx, const json&) { return json(display(ctx.state.data_dir)); }

CommandResult pick_storage_folder(CommandContext& ctx, const json&) {
  // Commands already run on a worker, so the picker may block here; the dialog itself goes to
  // the main loop inside the shell.
  try {
    auto chosen = ctx.shell.dialogs().pick_folder();
    if (!chosen) return json(nullptr);
    return json(display(*chosen));
  } catch (const std::exception& e) {
    return std::unexpected("打开文件夹选择器失败: " + std::string(e.what()));
  }
}

CommandResult set_storage_dir(CommandContext& ctx, const json& args) {
  auto new_dir = util::required_arg(args, "set_storage_dir", "newDir", util::read_string);
  if (!new_dir) return std::unexpected(new_dir.error());
  auto trimmed = util::trim_unicode_whitespace(*new_dir);
  if (trimmed.empty()) return std::unexpected("缓存目录路径不能为空");

  // The redirect is read at the next start, maybe from another working directory.
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return std::unexpected("创建目标缓存目录失败: " + ec.message());
  if (!create_private_dirs(target, ec)) return std::unexpected("创建目标缓存目录失败: " + ec.message());

  run_save_snapshot_hook(ctx.state);

  auto old_db = database_file(ctx.state.data_dir);
  auto new_db = database_file(target);
  if (!same_file(fs::absolute(old_db, ec), new_db) && metadata_readable(old_db)) {
    if (!ctx.state.db) return std::unexpected("迁移数据库失败: " + std::string(kLockFailed));
    // A redirect to a folder without the data would start the next run empty.
    if (auto copied = ctx.state.db->backup_to(new_db); !copied)
      return std::unexpected("迁移数据库失败: " + copied.error());
  }

  auto base = default_data_dir();
  std::error_code ignored;
  create_private_dirs(base, ignored);
  auto shown = display(target);
  if (auto written = files::write_file_atomically(base / "storage_path.txt", shown); !written)
    return std::unexpected("写入自定义缓存路径配置失败: " + written.error());

  log::info("已更新自定义缓存存储目录并迁移数据至: " + shown);
  return json(shown);
}

CommandResult open_storage_folder(CommandContext& ctx, const json&) {
  fs::path folder = ctx.state.data_dir;
  std::error_code ec;
  create_private_dirs(folder, ec);
  auto absolute = fs::absolute(folder, ec);
  if (!ec) (void)ctx.shell.dialogs().open_folder(absolute);
  return json(display(folder));
}

CommandResult backup_database_now(CommandContext& ctx, const json&) {
  run_save_snapshot_hook(ctx.state);
  auto db = database_file(ctx.state.data_dir);
  if (!metadata_readable(db)) return std::unexpected("数据库文件尚未生成");
  auto bak = backup_file(db);
  if (!ctx.state.db) return std::unexpected("手动备份数据库失败: " + std::string(kLockFailed));
  if (auto copied = ctx.state.db->backup_to(bak); !copied)
    return std::unexpected("手动备份数据库失败: " + copied.error());
  auto shown = display(bak);
  log::info("已完成手动数据库备份: " + shown);
  return json(shown);
}

}  // namespace

void set_save_snapshot_hook(SaveSnapshotHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void run_save_snapshot_hook(app::AppState& state) {
  SaveSnapshotHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(state);
}

std::vector<app::NamedCommand> storage_commands() {
  return {
      {"get_history", get_history},
      {"clear_history", clear_history_command},
      {"get_storage_dir", get_storage_dir},
      {"pick_storage_folder", pick_storage_folder},
      {"set_storage_dir", set_storage_dir},
      {"open_storage_folder", open_storage_folder},
      {"backup_database_now", backup_database_now},
  };
}

}  // namespace melvo::storage
