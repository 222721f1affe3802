#pragma once
// The six global hot-keys as the user configures them: one accelerator text per action, stored as
// JSON under the setting `global_shortcuts`. Reading is strict and all-or-nothing: a stored record
// with any defect gives the whole default record, never a mix.
#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::storage {
class Database;
}

namespace melvo::app::desktop {

struct ShortcutConfig {
  std::string play_pause = "Ctrl+Alt+Space";
  std::string next = "Ctrl+Alt+Right";
  std::string prev = "Ctrl+Alt+Left";
  std::string vol_up = "Ctrl+Alt+Up";
  std::string vol_down = "Ctrl+Alt+Down";
  std::string toggle_window = "Ctrl+Alt+M";
  bool operator==(const ShortcutConfig&) const = default;
};

// The action names, in field order: the JSON keys, the array order and the registration order.
inline constexpr std::array<std::string_view, 6> kShortcutActions = {
    "play_pause", "next", "prev", "vol_up", "vol_down", "toggle_window"};

// Field 1-6 for an action name; nothing for any other key.
std::optional<int> visit_shortcut_config_field(std::string_view key);
std::string& shortcut_field(ShortcutConfig& config, int field);
const std::string& shortcut_field(const ShortcutConfig& config, int field);

// An object with the six keys (others skipped, none twice) or an array of six strings; the text
// may have blanks around the value and nothing else.
std::expected<ShortcutConfig, std::string> read_shortcut_config(std::string_view text);
// The same from parsed JSON (an IPC argument).
std::expected<ShortcutConfig, std::string> read_shortcut_config_value(const nlohmann::json& value);
// One compact object, keys in field order.
std::string write_shortcut_config(const ShortcutConfig& config);

// The stored record, or the defaults when it is absent, unreadable or bad.
ShortcutConfig load_shortcut_config(storage::Database& db);

}  // namespace melvo::app::desktop
