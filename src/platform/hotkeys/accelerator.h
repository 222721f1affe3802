#pragma once
// Accelerator texts of the "Ctrl+Alt+Space" form: modifiers Ctrl (or Control), Alt, Shift and
// Super, then one key, joined by "+", names in any letter case, blanks around a name allowed.
// Keys: letters, digits, F1-F24, Space, the arrows (Up, Down, Left, Right), Home, End, PageUp,
// PageDown, Insert, Delete, Enter, Tab, Escape and the media keys (MediaPlayPause, MediaStop,
// MediaNextTrack, MediaPrevTrack, VolumeUp, VolumeDown, VolumeMute). Pure: no display needed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace melvo::platform::hotkeys {

enum Modifier : std::uint8_t {
  kCtrl = 1,
  kAlt = 2,
  kShift = 4,
  kSuper = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::uint32_t keysym = 0;    // the X keysym of the key
  bool operator==(const Accelerator&) const = default;
};

// The accelerator, or why the text is not one.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// "Ctrl+Alt+M": the canonical spelling, for messages.
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace melvo::platform::hotkeys
