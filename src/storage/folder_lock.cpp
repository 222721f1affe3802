/*
 * Opens a lock file inside the data folder, takes an exclusive flock on it without waiting, and
 * ties the lock's life to the descriptor held by a move-only object.
 */
#include "storage/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "storage/files.h"

namespace melvo::storage {

std::expected<FolderLock, std::string> FolderLock::try_lock(const std::filesystem::path& dir) {
  auto file = dir / kFolderLockName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("数据目录锁: " + files::errno_text(errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the very one locked below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return std::unexpected("数据目录锁: " + file.string() + " 不是本用户的普通文件");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd, State::ours);
  int err = errno;
  if (err == EWOULDBLOCK) return FolderLock(fd, State::taken);
  ::close(fd);
  return std::unexpected("数据目录锁: " + files::errno_text(err));
}

// Leaves -1 behind, so only one of the two objects closes the descriptor.
FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases a flock
}

void FolderLock::keep_for_process() {
  // The descriptor stays open but the destructor no longer sees it.
  fd_ = -1;
}

}  // namespace melvo::storage
