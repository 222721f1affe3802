#pragma once
// One running instance per user. The first start holds a lock file and listens on a Unix socket
// beside it; a later start finds the lock taken, asks the first (over the socket) to show its
// window, and ends. Only peers of the same user id are listened to.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace melvo::app {

class SingleInstance {
 public:
  enum class Role { primary, secondary };

  // Takes the lock, or hands over to the running instance. Errors are for the log only: with no
  // usable runtime folder the program runs without the guard.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire();

  ~SingleInstance();
  Role role() const { return role_; }

  // Primary: starts listening; `on_second_instance` runs on the listener thread for every verified
  // peer (post to the main loop from it).
  void listen(std::function<void()> on_second_instance);

  // Secondary: asks the running instance to show its window; false when it could not be reached.
  bool hand_over();

  // $XDG_RUNTIME_DIR/melvo, or a private folder of ours under the temporary folder.
  static std::expected<std::filesystem::path, std::string> runtime_dir();

 private:
  SingleInstance() = default;
  Role role_ = Role::primary;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace melvo::app
