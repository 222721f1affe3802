#pragma once
// File steps the store needs beyond std::filesystem: private modes, atomic replacement and
// renames that never overwrite. Errors are the system's texts. Inside the storage room only.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace melvo::storage::files {

std::string errno_text(int err);

// Creates an empty file with mode 0600; fails when something of that name exists.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file);

// Removes a file; one that is not there counts as removed.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& file);

// SQLite's companions of a database file: its write-ahead log, shared memory and rollback
// journal. A companion left beside another file of the same name would be replayed onto it.
std::filesystem::path companion(const std::filesystem::path& db, std::string_view suffix);
inline constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};
std::expected<void, std::string> remove_companions(const std::filesystem::path& db);

// Renames `from` to `to`, or, when `to` exists, to `to`.1, `to`.2, ...: nothing is overwritten.
// Answers the name used.
std::expected<std::filesystem::path, std::string> rename_to_free_name(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to);

// Renames without overwriting; EEXIST when `to` exists.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Writes `content` to `file` through a 0600 temporary beside it, synced and renamed into place,
// so a reader sees the old content or the new one, never a part.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view content);

std::expected<void, std::string> sync_file(const std::filesystem::path& file);
// Makes a rename in `dir` durable; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

}  // namespace melvo::storage::files
