#include "storage/maintenance.h"

#include <sys/stat.h>

#include "log/log.h"
#include "storage/data_folder.h"
#include "storage/database.h"
#include "storage/files.h"
#include "storage/folder_lock.h"
#include "util/text.h"

namespace melvo::storage {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

std::string display_path(const fs::path& p) {
  return util::lossy_utf8(p.string());
}

std::expected<fs::path, std::string> prepare_storage_dir(std::string_view new_dir) {
  auto trimmed = util::trim_unicode_whitespace(new_dir);
  if (trimmed.empty()) return std::unexpected("缓存目录路径不能为空");
  // The system would read the name only up to the NUL and create some other folder.
  if (trimmed.find('\0') != std::string_view::npos)
    return std::unexpected("创建目标缓存目录失败: 路径含有 NUL 字符");

  // The redirect is read at the next start, maybe from another working directory.
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return std::unexpected("创建目标缓存目录失败: " + ec.message());
  // The redirect is UTF-8 text: a folder whose name is not (a working folder with other bytes)
  // could be copied to but never named there.
  if (!util::is_valid_utf8(target.native()))
    return std::unexpected("写入自定义缓存路径配置失败: 路径不是有效的 UTF-8 文本");
  if (!create_private_dirs(target, ec))
    return std::unexpected("创建目标缓存目录失败: " + ec.message());
  if (auto usable = check_data_folder(target); !usable)
    return std::unexpected("创建目标缓存目录失败: " + usable.error());
  return target;
}

std::expected<std::string, std::string> move_storage_dir(Database* db, const fs::path& data_dir,
                                                         const fs::path& target) {
  std::error_code ec;
  const bool elsewhere = !same_file(fs::absolute(data_dir, ec), target);
  if (elsewhere) {
    // The live connection is what gets copied, whether or not its file is still on disk: a
    // redirect to a folder without the data would start the next run empty.
    if (!db) return std::unexpected("迁移数据库失败: " + std::string(kLockFailed));
    auto lock = FolderLock::try_lock(target);
    if (!lock) return std::unexpected("迁移数据库失败: " + lock.error());
    // Replacing the database of a program running there would pull it from under it.
    if (lock->state() == FolderLock::State::taken)
      return std::unexpected("迁移数据库失败: 目标文件夹正被另一个运行中的澄籁 Melvo 使用");
    if (auto copied = db->backup_to(database_file(target)); !copied)
      return std::unexpected("迁移数据库失败: " + copied.error());
  }

  auto base = default_data_dir();
  std::error_code ignored;
  create_private_dirs(base, ignored);
  // Exactly the folder copied to: its name is valid UTF-8 (prepare_storage_dir).
  auto shown = display_path(target);
  if (auto written = files::write_file_atomically(base / "storage_path.txt", shown); !written)
    return std::unexpected("写入自定义缓存路径配置失败: " + written.error());

  log::info("已更新自定义缓存存储目录并迁移数据至: " + shown);
  if (db) db->set_moved_to(elsewhere ? std::optional(target) : std::nullopt);
  return shown;
}

void refresh_moved_copy(Database& db) {
  auto target = db.moved_to();
  if (!target) return;
  auto fail = [&](const std::string& why) {
    log::warn("退出时未能刷新新数据目录中的数据库，下次启动将使用迁移时的副本: " + why);
  };
  auto lock = FolderLock::try_lock(*target);
  if (!lock) return fail(lock.error());
  if (lock->state() == FolderLock::State::taken)
    return fail("目标文件夹正被另一个运行中的澄籁 Melvo 使用");
  if (auto copied = db.backup_to(database_file(*target)); !copied) return fail(copied.error());
  log::info("已将本次运行的数据同步到新的数据目录: " + display_path(*target));
}

std::expected<std::string, std::string> backup_database_now(Database* db,
                                                            const fs::path& data_dir) {
  auto file = database_file(data_dir);
  if (!metadata_readable(file)) return std::unexpected("数据库文件尚未生成");
  auto bak = backup_file(file);
  if (!db) return std::unexpected("手动备份数据库失败: " + std::string(kLockFailed));
  if (auto copied = db->backup_to(bak); !copied)
    return std::unexpected("手动备份数据库失败: " + copied.error());
  auto shown = display_path(bak);
  log::info("已完成手动数据库备份: " + shown);
  return shown;
}

}  // namespace melvo::storage
