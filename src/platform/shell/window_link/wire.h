#pragma once
// What the host and its helper processes (the window, the tray menu) say to each other over their
// private socket (line_channel.h): one JSON object a line, its kind under "t".
//
// Host to window: "config" (first, the window to build), "answer" (a page call's reply as text),
// "emit" (a host event for the page), "do" (a window operation, numbered in "seq"), "pick-folder",
// "menu" (the popup tray menu), "hook" (a test-hook request, in test builds).
// Window to host: "hello" (the window stands; its state), "state" (after every change and every
// operation, with "done": the last "seq" applied), "close-requested", "event" (page-loaded,
// navigation-refused), "invoke" (a page call, its arguments as JSON text), "picked",
// "menu-closed", "hook-answer".
// Host to tray menu: "menu"; back: "menu-closed".
//
// Both sides are ours and built together; a message that does not fit is dropped, never trusted.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_menu/tray_menu.h"

namespace melvo::platform::window_link {

// The socket's number in the helper process.
inline constexpr int kHelperSocketFd = 3;

// The window's file names, beside the host's own program.
inline constexpr std::string_view kWindowProgram = "melvo-window";
inline constexpr std::string_view kMenuProgram = "melvo-tray-menu";

// One line: the message as compact JSON, invalid UTF-8 replaced.
std::string encode(const nlohmann::json& message);
// The message of a line; nothing when it is not a JSON object with a string "t".
std::optional<nlohmann::json> decode(std::string_view line);

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// The window to build, as the host's compiled configuration says.
struct WindowSpec {
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  bool decorations = false;
  bool transparent = true;
  bool resizable = true;
  std::string origin;
  std::string content_security_policy;
  Rgb light_backdrop, dark_backdrop;
  bool developer_tools = false;
  bool test_hooks = false;  // the window answers forwarded test-hook requests
};
nlohmann::json to_json(const WindowSpec& spec);
WindowSpec window_spec(const nlohmann::json& message);

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};
struct MonitorAreas {
  Area geometry;
  Area work_area;
  bool operator==(const MonitorAreas&) const = default;
};

// The window as it stands, in physical pixels.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool web_view_visible = false;
  int x = 0, y = 0;           // the outer frame's top-left corner
  int width = 0, height = 0;  // the client area
  std::vector<MonitorAreas> monitors;
  bool operator==(const WindowState&) const = default;
};
nlohmann::json to_json(const WindowState& state);
WindowState window_state(const nlohmann::json& value);

// The popup tray menu's request with its anchor (screen coordinates; 0, 0 is the pointer).
nlohmann::json menu_message(const tray_menu::TrayMenuRequest& request, tray_menu::Anchor anchor);
tray_menu::TrayMenuRequest menu_request(const nlohmann::json& message);
tray_menu::Anchor menu_anchor(const nlohmann::json& message);

// File names are bytes, not always UTF-8: they travel as hexadecimal digits.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view digits);

}  // namespace melvo::platform::window_link
