/*
 * Turns the window link's structures into JSON objects and back, and JSON objects into text lines
 * and back. A sender builds a message with to_json() or menu_message() and passes it to encode();
 * a receiver runs decode() first, and the readers then pick fields out by key. Absent keys fall
 * back to defaults, so writer and reader must agree on key names and element order. Nothing here
 * keeps state between calls.
 */
#include "platform/shell/window_link/wire.h"

#include "util/json_parse.h"

namespace melvo::platform::window_link {

using nlohmann::json;

namespace {

json rgb(const Rgb& c) {
  return json::array({c.r, c.g, c.b});
}

// A value that is not an array of three yields {0, 0, 0}, which also covers the null that
// window_spec() passes for an absent colour.
Rgb rgb(const json& value) {
  if (!value.is_array() || value.size() != 3) return {};
  return {value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

json area(const Area& a) {
  return json::array({a.x, a.y, a.width, a.height});
}

Area area(const json& value) {
  if (!value.is_array() || value.size() != 4) return {};
  return {value[0].get<int>(), value[1].get<int>(), value[2].get<int>(), value[3].get<int>()};
}

}  // namespace

std::string encode(const json& message) {
  // Indent -1 keeps the output on one line, and dump() escapes newlines inside strings, so one
  // message stays one line. The replace handler matters because the default one throws on invalid
  // UTF-8.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> decode(std::string_view line) {
  auto parsed = util::parse_json_bounded(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto kind = parsed->find("t");
  // Readers look fields up by key and callers choose by "t", so arrays, bare values and untagged
  // objects stop here.
  if (kind == parsed->end() || !kind->is_string()) return std::nullopt;
  return std::move(*parsed);
}

json to_json(const WindowSpec& s) {
  return {{"t", "config"},
          {"title", s.title},
          {"width", s.width},
          {"height", s.height},
          {"min_width", s.min_width},
          {"min_height", s.min_height},
          {"decorations", s.decorations},
          {"transparent", s.transparent},
          {"resizable", s.resizable},
          {"origin", s.origin},
          {"csp", s.content_security_policy},
          {"light", rgb(s.light_backdrop)},
          {"dark", rgb(s.dark_backdrop)},
          {"developer_tools", s.developer_tools},
          {"test_hooks", s.test_hooks}};
}

// The fallbacks equal the member defaults of WindowSpec; change both together. Some keys differ
// from the fields: "csp", "light" and "dark".
WindowSpec window_spec(const json& m) {
  WindowSpec s;
  s.title = m.value("title", std::string());
  s.width = m.value("width", 0);
  s.height = m.value("height", 0);
  s.min_width = m.value("min_width", 0);
  s.min_height = m.value("min_height", 0);
  s.decorations = m.value("decorations", false);
  s.transparent = m.value("transparent", true);
  s.resizable = m.value("resizable", true);
  s.origin = m.value("origin", std::string());
  s.content_security_policy = m.value("csp", std::string());
  s.light_backdrop = rgb(m.value("light", json()));
  s.dark_backdrop = rgb(m.value("dark", json()));
  s.developer_tools = m.value("developer_tools", false);
  s.test_hooks = m.value("test_hooks", false);
  return s;
}

// Carries no "t", so decode() would refuse it as a line of its own; it has to sit inside a tagged
// message.
json to_json(const WindowState& s) {
  json monitors = json::array();
  // Each monitor is a pair of arrays, geometry first, such as [[0,0,1920,1080],[0,0,1920,1040]].
  for (const auto& m : s.monitors) monitors.push_back({area(m.geometry), area(m.work_area)});
  return {{"visible", s.visible},
          {"minimized", s.minimized},
          {"maximized", s.maximized},
          {"web_view_visible", s.web_view_visible},
          {"frame", json::array({s.x, s.y, s.width, s.height})},
          {"monitors", monitors}};
}

WindowState window_state(const json& v) {
  WindowState s;
  // value() throws on anything but an object, so a null or missing state becomes the default one
  // here.
  if (!v.is_object()) return s;
  s.visible = v.value("visible", false);
  s.minimized = v.value("minimized", false);
  s.maximized = v.value("maximized", false);
  s.web_view_visible = v.value("web_view_visible", false);
  Area frame = area(v.value("frame", json()));
  s.x = frame.x;
  s.y = frame.y;
  s.width = frame.width;
  s.height = frame.height;
  for (const auto& m : v.value("monitors", json::array()))
    if (m.is_array() && m.size() == 2) s.monitors.push_back({area(m[0]), area(m[1])});
  return s;
}

json menu_message(const tray_menu::TrayMenuRequest& r, tray_menu::Anchor anchor) {
  json m{{"t", "menu"},   {"mode", r.mode}, {"dark", r.dark}, {"is_playing", r.is_playing},
         {"x", anchor.x}, {"y", anchor.y}};
  // An unset title or artist is left out rather than sent empty, so menu_request() can tell "none"
  // from "".
  if (r.title) m["title"] = *r.title;
  if (r.artist) m["artist"] = *r.artist;
  return m;
}

tray_menu::TrayMenuRequest menu_request(const json& m) {
  tray_menu::TrayMenuRequest r;
  r.mode = m.value("mode", std::string());
  if (auto t = m.find("title"); t != m.end() && t->is_string()) r.title = t->get<std::string>();
  if (auto a = m.find("artist"); a != m.end() && a->is_string()) r.artist = a->get<std::string>();
  r.dark = m.value("dark", false);
  r.is_playing = m.value("is_playing", false);
  return r;
}

tray_menu::Anchor menu_anchor(const json& m) {
  return {m.value("x", 0), m.value("y", 0)};
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the table. Byte 0xe4 gives 14 and 4,
  // hence "e4".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts only what to_hex() writes: an even number of lowercase digits. "e4" gives 14 * 16 + 4 =
// 228; "E4" gives nothing, and empty input gives an empty string.
std::optional<std::string> from_hex(std::string_view digits) {
  if (digits.size() % 2) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int hi = value(digits[i]), lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace melvo::platform::window_link
