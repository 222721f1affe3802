#pragma once
// Where the program keeps its database and logs. Decided once at start, before the log exists, so
// nothing here logs: what needs saying is handed back. The redirect file `storage_path.txt` always
// lives in the default folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace melvo::storage {

// APPDATA/Melvo when APPDATA is set (even empty); else $XDG_DATA_HOME/Melvo, else
// $HOME/.local/share/Melvo, else .melvo_data in the working directory. Creates nothing.
std::filesystem::path default_data_dir();

// The data folder for this run, and, when the redirect file names a folder that cannot be used,
// a warning naming it for the log (opened only after this). The redirect's text is trimmed, a
// leading byte-order mark dropped, and a relative path read against the default folder. The
// chosen folder is created (mode 0700) with its parents; cannot fail.
struct StorageDirChoice {
  std::filesystem::path dir;
  std::optional<std::string> warning;
};
StorageDirChoice choose_storage_dir();
// The folder of choose_storage_dir, without the warning.
std::filesystem::path resolve_storage_dir();

// Whether a data folder can hold this user's database: a folder (not a link to one) of this user
// that others cannot write into, and that this user can write. The error is the reason, e.g.
// "该文件夹不属于当前用户".
std::expected<void, std::string> check_data_folder(const std::filesystem::path& dir);

// Creates a folder and its missing parents; new folders get mode 0700.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace melvo::storage
