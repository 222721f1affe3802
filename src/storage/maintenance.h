#pragma once
// What the settings page asks of the store beyond single settings: moving the data folder (a copy
// of the live database and a redirect read at the next start; this run stays on the old folder)
// and backing the database up now. Both copy through the database's online backup. The caller
// saves the player's snapshot first, so each copy carries the current queue and position.
// Worker threads.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace melvo::storage {

class Database;

// How a path is shown to the page; bytes that are not UTF-8 become replacement characters.
std::string display_path(const std::filesystem::path& p);

// The folder a move goes to: `new_dir` trimmed, made absolute (the redirect is read at the next
// start, maybe from another working directory) and created private. "缓存目录路径不能为空" or
// "创建目标缓存目录失败: " with the system's text.
std::expected<std::filesystem::path, std::string> prepare_storage_dir(std::string_view new_dir);

// Copies the database of `data_dir` (served by `db`, which may be missing) into `target`, unless it
// is the same file or has not been written yet, then points the default folder's
// storage_path.txt at `target`. Answers `target` as shown. "迁移数据库失败: " or
// "写入自定义缓存路径配置失败: " with the cause.
std::expected<std::string, std::string> move_storage_dir(Database* db,
                                                         const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& target);

// The quit path's end of a move made this run: copies the live database into the folder moved
// to once more (the same safe copy), after the snapshot was saved, so settings, history and the
// snapshot written since the move reach the next start. A copy that cannot be made is logged as
// a warning; the redirect stays as it is either way. Nothing when no move was made.
void refresh_moved_copy(Database& db);

// Copies the database of `data_dir` to its .bak file; answers the backup's path as shown.
// "数据库文件尚未生成", or "手动备份数据库失败: " with the cause.
std::expected<std::string, std::string> backup_database_now(Database* db,
                                                            const std::filesystem::path& data_dir);

}  // namespace melvo::storage
