#pragma once
// The window rules' and the app commands' view of the settings store. Without a database (a host
// started before the store is wired, or a test) every read is absent and every write fails.
#include <memory>

#include "app/window/window_rules.h"

namespace melvo::storage {
class Database;
}

namespace melvo::app::window {

class DatabaseSettings final : public SettingsStore {
 public:
  explicit DatabaseSettings(std::shared_ptr<storage::Database> db) : db_(std::move(db)) {}
  std::optional<std::string> get(std::string_view key) override;
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override;

 private:
  std::shared_ptr<storage::Database> db_;
};

}  // namespace melvo::app::window
