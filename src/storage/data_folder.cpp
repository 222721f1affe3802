#include "storage/data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "util/text.h"

namespace melvo::storage {

namespace {

std::filesystem::path working_dir_or(const std::filesystem::path& leaf) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return leaf;
  return cwd / leaf;
}

// An absolute, non-empty variable names a usable base; anything else is ignored, as XDG asks.
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return nullptr;
  return v;
}

}  // namespace

std::filesystem::path default_data_dir() {
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata) / "Melvo";
  if (const char* xdg = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(xdg) / "Melvo";
  if (const char* home = absolute_env("HOME"))
    return std::filesystem::path(home) / ".local" / "share" / "Melvo";
  return working_dir_or(".melvo_data");
}

bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Walk down from the first missing ancestor so each new folder gets 0700.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    struct stat st{};
    if (::stat(built.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      continue;
    }
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  return true;
}

std::filesystem::path resolve_storage_dir() {
  auto base = default_data_dir();
  std::ifstream in(base / "storage_path.txt", std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && util::is_valid_utf8(content)) {
      auto trimmed = util::trim_unicode_whitespace(content);
      if (!trimmed.empty()) {
        std::filesystem::path target{std::string(trimmed)};
        std::error_code ec;
        if (create_private_dirs(target, ec)) return target;
      }
    }
  }
  std::error_code ec;
  create_private_dirs(base, ec);
  return base;
}

}  // namespace melvo::storage
