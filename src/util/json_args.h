#pragma once
// Strict readers for IPC arguments. Every command reads its arguments through these before it
// touches anything, so a bad call is rejected with one text and has no side effect.
// Messages follow the wording the page already knows: "invalid args `key` for command `cmd`: ...".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace melvo::util {

using json = nlohmann::json;

// Describes a JSON value the way the reader's type errors do: string "x", integer `5`, map, ...
std::string describe_json(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);

// Value readers: the error is the reader's own message, without the key or command.
std::expected<std::string, std::string> read_string(const json& v);
std::expected<bool, std::string> read_bool(const json& v);
std::expected<double, std::string> read_f64(const json& v);
std::expected<std::uint64_t, std::string> read_u64(const json& v);
std::expected<std::uint32_t, std::string> read_u32(const json& v);
std::expected<std::uint8_t, std::string> read_u8(const json& v);
std::expected<std::int64_t, std::string> read_i64(const json& v);
std::expected<std::int32_t, std::string> read_i32(const json& v);
std::expected<std::size_t, std::string> read_usize(const json& v);

// The full invalid-argument texts.
std::string missing_arg_error(std::string_view cmd, std::string_view key);
std::string bad_arg_error(std::string_view cmd, std::string_view key, std::string_view reason);

// Reads args[key] with `reader`; a missing key is an error, a null is a type error.
template <class Reader>
auto required_arg(const json& args, std::string_view cmd, std::string_view key, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const json&>()))::value_type, std::string> {
  if (!args.is_object()) return std::unexpected(missing_arg_error(cmd, key));
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing_arg_error(cmd, key));
  auto value = reader(*it);
  if (!value) return std::unexpected(bad_arg_error(cmd, key, value.error()));
  return std::move(*value);
}

// Reads args[key] with `reader`; a missing key or a null gives an empty optional.
template <class Reader>
auto optional_arg(const json& args, std::string_view cmd, std::string_view key, Reader reader)
    -> std::expected<std::optional<typename decltype(reader(std::declval<const json&>()))::value_type>,
                     std::string> {
  using T = typename decltype(reader(std::declval<const json&>()))::value_type;
  if (!args.is_object()) return std::optional<T>{};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto value = reader(*it);
  if (!value) return std::unexpected(bad_arg_error(cmd, key, value.error()));
  return std::optional<T>{std::move(*value)};
}

// Dumps JSON built from outside data; invalid UTF-8 is replaced, never thrown on.
std::string dump_json(const json& v);

// A stored record's text parsed as JSON (blanks around the value allowed, nothing else after it);
// discarded when it is not JSON. The reader keeps the last of two equal keys, so `duplicate` says
// whether a top-level object named a key twice: records refuse that rather than let the order
// decide which value wins.
json parse_record_text(std::string_view text, bool& duplicate);

}  // namespace melvo::util
