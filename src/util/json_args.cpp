/*
 * Turns JSON values into C++ types without coercing strings or booleans, and words the errors when
 * a value does not fit. The integer readers share one template that separates a wrong type from a
 * value out of range, and both errors describe the offending value through describe_json. The
 * argument errors wrap such a message with key and command. Record parsing reports repeated
 * top-level keys beside the result.
 */
#include "util/json_args.h"

#include <cmath>
#include <limits>
#include <set>

#include "util/text.h"

namespace melvo::util {

namespace {

// NaN and the infinities are handled first because a JSON dump writes them as null. Other values
// keep their JSON form, so 5.0 stays "5.0" and does not look like an integer.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  json j = d;
  return j.dump();
}

// For u8, 300 gives "invalid value: integer `300`, expected u8", while 5.0 gives "invalid type:
// floating point `5.0`, expected u8": a float is refused even when it is whole.
template <class T>
std::expected<T, std::string> read_integer(const json& v, std::string_view name) {
  // Has to come before the is_number_integer test, which is also true for unsigned values; those
  // above the int64 range would be misread there.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Negatives go first: cast to uint64, -1 would become 18446744073709551615 and pass the
      // limit check for u64.
      if (i < 0) return std::unexpected(invalid_value(v, name));
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, name));
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, name));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    // Dumping the text as JSON adds the quotes and escapes any inside it, so the message stays
    // readable.
    case json::value_t::string:
      return "string " + dump_json(json(excerpt(v.get_ref<const std::string&>())));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Integers are accepted as well: 5 becomes 5.0, and beyond 2^53 the result may be rounded.
std::expected<double, std::string> read_f64(const json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
std::expected<std::uint8_t, std::string> read_u8(const json& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
std::expected<std::int64_t, std::string> read_i64(const json& v) {
  return read_integer<std::int64_t>(v, "i64");
}
std::expected<std::int32_t, std::string> read_i32(const json& v) {
  return read_integer<std::int32_t>(v, "i32");
}
std::expected<std::size_t, std::string> read_usize(const json& v) {
  return read_integer<std::size_t>(v, "usize");
}

// For command play and key id: "invalid args `id` for command `play`: command play missing
// required key id".
std::string missing_arg_error(std::string_view cmd, std::string_view key) {
  return bad_arg_error(cmd, key,
                       "command " + std::string(cmd) + " missing required key " + std::string(key));
}

std::string bad_arg_error(std::string_view cmd, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
         "`: " + std::string(reason);
}

std::string dump_json(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parse_record_text(std::string_view text, bool& duplicate) {
  std::set<std::string> seen;
  duplicate = false;
  json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the top-level object arrive at depth 1. {"a":1,"a":2} sets the flag;
    // {"a":1,"b":{"a":2}} does not, as the inner key is at depth 2.
    if (event == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Returning false would drop the element from the result.
    return true;
  };
  // The last argument turns exceptions off, so bad text gives a discarded value. The flag may
  // already be set by then, so it does not show that parsing succeeded.
  return json::parse(text.begin(), text.end(), note_keys, false);
}

}  // namespace melvo::util
