#pragma once
// One running program per data folder. The first start takes the data folder's lock (a file
// inside it, see storage/folder_lock.h) and listens on a Unix socket; a later start for the same
// folder finds the lock taken, asks the first (over the socket) to show its window, and ends
// without touching the database. So two processes never share a database, whatever runtime
// folder each was given. Only peers of the same user id are listened to or believed.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace melvo::app {

class SingleInstance {
 public:
  enum class Role { primary, secondary };

  // Takes the data folder's lock, or finds it taken. Errors are for the log only: when the lock
  // file cannot be used the program runs without the guard.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& data_dir);

  ~SingleInstance();
  Role role() const { return role_; }

  // Primary: starts listening; `on_second_instance` runs on the listener thread for every verified
  // peer (post to the main loop from it). A peer that connects and stays silent holds nothing up.
  void listen(std::function<void()> on_second_instance);

  // Secondary: asks the running instance to show its window; false when it could not be reached.
  bool hand_over();

  // $XDG_RUNTIME_DIR/melvo, or a private folder of ours under the temporary folder.
  static std::expected<std::filesystem::path, std::string> runtime_dir();

  // Where the hand-over socket of a data folder may be, in the order they are tried: inside the
  // folder when the path fits a socket address, else in the runtime folder under a name made
  // from the folder's path.
  static std::vector<std::filesystem::path> socket_paths(const std::filesystem::path& data_dir);

 private:
  SingleInstance() = default;
  Role role_ = Role::primary;
  std::vector<std::filesystem::path> socket_paths_;
  int listen_fd_ = -1;
};

}  // namespace melvo::app
