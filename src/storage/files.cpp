/*
 * Small POSIX file steps: creating private files, removing, renaming and flushing them, with most
 * failures answered as the system's text for errno. rename_no_replace and rename_to_free_name
 * leave whatever already holds the target name alone, while write_file_atomically replaces it. No
 * state is kept between calls.
 */
#include "storage/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace melvo::storage::files {

namespace {

std::expected<void, std::string> fail(int err) { return std::unexpected(errno_text(err)); }

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

std::string errno_text(int err) { return std::generic_category().message(err); }

std::expected<void, std::string> create_private_file(const std::filesystem::path& file) {
  // O_EXCL makes an existing file or link an error (EEXIST), so present content is never touched.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  // The umask may have taken bits away, never added them; set the mode exactly anyway.
  ::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

std::expected<void, std::string> remove_if_present(const std::filesystem::path& file) {
  // A missing file counts as success, so clean-up can be repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(errno);
  return {};
}

std::filesystem::path companion(const std::filesystem::path& db, std::string_view suffix) {
  return with_suffix(db, suffix);
}

std::expected<void, std::string> remove_companions(const std::filesystem::path& db) {
  for (auto suffix : kCompanions) {
    if (auto r = remove_if_present(companion(db, suffix)); !r) return r;
  }
  return {};
}

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // These two codes signal an unsupported flag or call; others, such as EEXIST for a taken name,
  // go straight back.
  if (err != EINVAL && err != ENOSYS) return fail(err);
  // The file system cannot rename without replacing: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(errno);
  // Both names now refer to one file. If the old one cannot go, the new link is withdrawn, so the
  // source stays where it was.
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return fail(err);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> rename_to_free_name(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to) {
  for (int n = 0; n < 1000; ++n) {
    // For `to` = "x.5" the names tried are "x.5", "x.5.1" and so on up to "x.5.999".
    auto name = n == 0 ? to : with_suffix(to, "." + std::to_string(n));
    auto r = rename_no_replace(from, name);
    if (r) return name;
    // Anything but a taken name is a real failure.
    struct stat st{};
    // lstat, unlike stat, also sees a dangling link as a taken name.
    if (::lstat(name.c_str(), &st) != 0) return std::unexpected(r.error());
  }
  return std::unexpected(errno_text(EEXIST));
}

std::expected<void, std::string> sync_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno);
  int rc = ::fsync(fd);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(err);
  return {};
}

// Makes a finished rename durable. Failure is not reported: the rename has already taken effect.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view content) {
  // Beside the target, so the final rename stays within one file system.
  auto tmp = with_suffix(file, ".tmp-" + std::to_string(::getpid()));
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  ::fchmod(fd, 0600);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // A write may be partial: 4 of 10 bytes taken leaves 6 for the next round.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete content. The
  // first error wins over one from close.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  sync_dir(file.parent_path());
  return {};
}

}  // namespace melvo::storage::files
