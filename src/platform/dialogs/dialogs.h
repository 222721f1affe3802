#pragma once
// Dialogs: the folder picker and "open this folder in the file manager". Opening goes through a
// file:// URI handed to the desktop's default handler, never through a shell command line.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace melvo::platform {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Asks the user for a folder; nothing when cancelled. Blocks the calling worker, never the main loop.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  // Shows `folder` in the file manager; does not wait for it.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// Percent-encodes an absolute path into a file:// URI.
std::string file_uri(const std::filesystem::path& absolute);

// For hosts with no desktop: picking answers "cancelled", opening records the folder and succeeds.
class NullDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    last_opened_ = folder;
    return {};
  }
  std::optional<std::filesystem::path> last_opened() const { return last_opened_; }

 private:
  std::optional<std::filesystem::path> last_opened_;
};

}  // namespace melvo::platform
