#pragma once
// The lock that ties a running program to its data folder: `melvo.lock` inside the folder, held
// with flock for the life of the process. Whatever runtime folder or spelling of the path a start
// uses, two processes that would open the same database meet at this one file. The store also
// uses it to see whether a folder it is about to write a database into belongs to a running
// program. Any thread.
#include <expected>
#include <filesystem>
#include <string>

namespace melvo::storage {

class FolderLock {
 public:
  enum class State {
    ours,   // taken now; held until this object ends
    taken,  // another process holds it
  };

  // Opens (creating it 0600) and tries to take the folder's lock without waiting. An error when
  // the file cannot be opened, or is not a plain file of this user (a file others planted there
  // cannot be trusted to mean anything).
  static std::expected<FolderLock, std::string> try_lock(const std::filesystem::path& dir);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();  // releases the lock when it is ours

  State state() const { return state_; }
  // Keeps the lock for the rest of the process, whatever happens to this object.
  void keep_for_process();

 private:
  FolderLock(int fd, State state) : fd_(fd), state_(state) {}
  int fd_ = -1;
  State state_;
};

inline constexpr const char* kFolderLockName = "melvo.lock";

}  // namespace melvo::storage
