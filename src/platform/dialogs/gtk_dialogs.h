#pragma once
// The desktop's dialogs for the GTK host: the folder picker (GtkFileChooserNative, so a portal
// picker is used where the desktop offers one) and the file manager through the default handler
// of a file:// URI.
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dialogs/dialogs.h"

namespace melvo::platform {

class GtkDialogs final : public Dialogs {
 public:
  // `post` runs a closure on the GTK main loop; it must never run it inline.
  explicit GtkDialogs(std::function<void(std::function<void()>)> post);
  // Answers every picker still open with "cancelled", so no worker waits past the end of the loop.
  ~GtkDialogs() override;

  // Worker threads only: the picker runs on the main loop while the caller waits for the answer.
  std::optional<std::filesystem::path> pick_folder() override;
  // Any thread; starts the desktop's handler and does not wait for it.
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;

 private:
  using Answer = std::promise<std::optional<std::filesystem::path>>;
  void finish(std::uint64_t id, std::optional<std::filesystem::path> folder);

  std::function<void(std::function<void()>)> post_;
  // Guards the pickers still open.
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Answer>> open_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace melvo::platform
