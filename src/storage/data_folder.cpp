#include "storage/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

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

std::expected<void, std::string> check_data_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(std::generic_category().message(errno));
  // A link is allowed as long as what it names passes.
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0)
    return std::unexpected(std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("该路径不是文件夹");
  if (st.st_uid != ::getuid()) return std::unexpected("该文件夹不属于当前用户");
  // Group-writable is fine for the user's own private group only.
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getgid()))
    return std::unexpected("其他用户可以写入该文件夹");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::unexpected("当前用户无法写入该文件夹");
  return {};
}

StorageDirChoice choose_storage_dir() {
  auto base = default_data_dir();
  StorageDirChoice choice{base, std::nullopt};
  std::ifstream in(base / "storage_path.txt", std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto warn = [&](std::string_view shown, const std::string& why) {
      choice.warning = "数据目录重定向不可用，已改用默认目录 " + util::lossy_utf8(base.string()) +
                       ": " + util::excerpt(shown) + ": " + why;
    };
    if (in.bad() || !util::is_valid_utf8(content)) {
      warn(content, "storage_path.txt 不是有效的 UTF-8 文本");
    } else {
      std::string_view text = util::trim_unicode_whitespace(content);
      // Editors put a byte-order mark in front; it is never meant as part of a folder name.
      while (text.starts_with("\xEF\xBB\xBF")) text = util::trim_unicode_whitespace(text.substr(3));
      if (!text.empty()) {
        std::filesystem::path target{std::string(text)};
        // The working folder changes from start to start; the default folder does not.
        if (target.is_relative()) target = base / target;
        std::error_code ec;
        if (!create_private_dirs(target, ec)) {
          warn(text, ec.message());
        } else if (auto usable = check_data_folder(target); !usable) {
          warn(text, usable.error());
        } else {
          choice.dir = target;
          return choice;
        }
      }
    }
  }
  std::error_code ec;
  create_private_dirs(base, ec);
  return choice;
}

std::filesystem::path resolve_storage_dir() {
  return choose_storage_dir().dir;
}

}  // namespace melvo::storage
