/*
 * Checks a folder and then its direct entries by type, owner and mode bits, stopping at the first
 * that fails.
 */
#include "platform/shell/web_extension/folder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace melvo::platform::web_extension {

namespace {

bool written_only_by_us(const std::filesystem::path& path, bool folder) {
  struct stat st;
  // lstat() looks at a link itself, so a symbolic link fails the type test below.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return (st.st_uid == ::getuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

bool only_ours(const std::filesystem::path& folder) {
  if (!written_only_by_us(folder, true)) return false;
  std::error_code ec;
  // Entries must be regular files, so a subfolder refuses the whole folder.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!written_only_by_us(it->path(), false)) return false;
  return !ec;
}

}  // namespace melvo::platform::web_extension
