/*
 * Converts the six hot-key texts between a ShortcutConfig and JSON. The readers and the writer
 * address a field by a number from 1 to 6, its index in kShortcutActions plus one, so that table
 * and the switch in shortcut_field must keep the same order. Errors travel up as text until
 * load_shortcut_config drops them and falls back to the defaults.
 */
#include "app/desktop/shortcuts.h"

#include "storage/settings.h"
#include "util/json_args.h"

namespace melvo::app::desktop {

using json = nlohmann::json;

namespace {

constexpr std::string_view kRecordName = "struct ShortcutConfig";

std::expected<ShortcutConfig, std::string> read_object(const json& value) {
  ShortcutConfig config;
  // Indexed by field number, so slot 0 stays unused. The config starts out holding the defaults;
  // without this record an absent key would silently keep one.
  bool seen[7] = {};
  for (const auto& [key, v] : value.items()) {
    auto field = visit_shortcut_config_field(key);
    if (!field) continue;
    auto text = util::read_string(v);
    if (!text) return std::unexpected(text.error());
    shortcut_field(config, *field) = *text;
    seen[*field] = true;
  }
  for (int field = 1; field <= 6; ++field)
    if (!seen[field])
      return std::unexpected("missing field `" + std::string(kShortcutActions[field - 1]) + "`");
  return config;
}

std::expected<ShortcutConfig, std::string> read_array(const json& value) {
  // Checked first so that the indexing below stays in range.
  if (value.size() != kShortcutActions.size())
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                           std::string(kRecordName) + " with 6 elements");
  ShortcutConfig config;
  for (int field = 1; field <= 6; ++field) {
    auto text = util::read_string(value[static_cast<std::size_t>(field - 1)]);
    if (!text) return std::unexpected(text.error());
    shortcut_field(config, field) = *text;
  }
  return config;
}

void append_text(std::string& out, const std::string& text) {
  // Invalid UTF-8 becomes the replacement character; with the default handler dump would throw.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<int> visit_shortcut_config_field(std::string_view key) {
  // "prev" sits at index 2 and so gives field 3.
  for (std::size_t i = 0; i < kShortcutActions.size(); ++i)
    if (kShortcutActions[i] == key) return static_cast<int>(i) + 1;
  return std::nullopt;
}

std::string& shortcut_field(ShortcutConfig& c, int field) {
  switch (field) {
    case 1:
      return c.play_pause;
    case 2:
      return c.next;
    case 3:
      return c.prev;
    case 4:
      return c.vol_up;
    case 5:
      return c.vol_down;
    // Takes 6 and also any number out of range, since nothing is checked here.
    default:
      return c.toggle_window;
  }
}

const std::string& shortcut_field(const ShortcutConfig& c, int field) {
  return shortcut_field(const_cast<ShortcutConfig&>(c), field);
}

std::expected<ShortcutConfig, std::string> read_shortcut_config_value(const json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(util::invalid_type(value, kRecordName));
}

std::expected<ShortcutConfig, std::string> read_shortcut_config(std::string_view text) {
  bool duplicate = false;
  json value = util::parse_record_text(text, duplicate);
  if (value.is_discarded()) return std::unexpected(std::string("hot-keys: not JSON"));
  // Only the parse can report this: the parsed object holds each key once.
  if (duplicate && value.is_object())
    return std::unexpected(std::string("hot-keys: an action is given twice"));
  return read_shortcut_config_value(value);
}

std::string write_shortcut_config(const ShortcutConfig& config) {
  std::string out = "{";
  for (int field = 1; field <= 6; ++field) {
    if (field > 1) out += ',';
    out += '"';
    out += kShortcutActions[field - 1];
    out += "\":";
    append_text(out, shortcut_field(config, field));
  }
  return out + "}";
}

ShortcutConfig load_shortcut_config(storage::Database& db) {
  auto text = storage::kv_get(db, "global_shortcuts");
  if (!text) return {};
  auto config = read_shortcut_config(*text);
  return config ? *config : ShortcutConfig{};
}

}  // namespace melvo::app::desktop
