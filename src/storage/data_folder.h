#pragma once
// Where the program keeps its database and logs. Decided once at start, before the log exists, so
// nothing here logs. The redirect file `storage_path.txt` always lives in the default folder.
#include <filesystem>

namespace melvo::storage {

// APPDATA/Melvo when APPDATA is set (even empty); else $XDG_DATA_HOME/Melvo, else
// $HOME/.local/share/Melvo, else .melvo_data in the working directory. Creates nothing.
std::filesystem::path default_data_dir();

// The folder named by the redirect file when it can be used, else the default folder. Creates the
// chosen folder (mode 0700) with its parents; cannot fail.
std::filesystem::path resolve_storage_dir();

// Creates a folder and its missing parents; new folders get mode 0700.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace melvo::storage
