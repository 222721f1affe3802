/*
 * Translates shortcut text such as "Ctrl+Alt+P" into modifier bits and an X11 keysym, and back.
 * parse_accelerator splits at "+", looks up the leading parts in kModifiers and hands the last one
 * to key_of, which tries letters and digits, then F-keys, then kNamedKeys. accelerator_text
 * searches kNamedKeys by keysym, so the order of its entries decides which spelling comes out.
 */
#include "platform/hotkeys/accelerator.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <vector>

namespace melvo::platform::hotkeys {

namespace {

struct Named {
  std::string_view name;
  std::uint32_t keysym;
};

// Named keys besides letters, digits and F-keys; the first spelling of a keysym is canonical.
constexpr std::array kNamedKeys = {
    Named{"Space", XK_space},
    Named{"Up", XK_Up},
    Named{"Down", XK_Down},
    Named{"Left", XK_Left},
    Named{"Right", XK_Right},
    Named{"ArrowUp", XK_Up},
    Named{"ArrowDown", XK_Down},
    Named{"ArrowLeft", XK_Left},
    Named{"ArrowRight", XK_Right},
    Named{"Home", XK_Home},
    Named{"End", XK_End},
    Named{"PageUp", XK_Prior},
    Named{"PageDown", XK_Next},
    Named{"Insert", XK_Insert},
    Named{"Delete", XK_Delete},
    Named{"Enter", XK_Return},
    Named{"Return", XK_Return},
    Named{"Tab", XK_Tab},
    Named{"Escape", XK_Escape},
    Named{"Esc", XK_Escape},
    Named{"MediaPlayPause", XF86XK_AudioPlay},
    Named{"MediaStop", XF86XK_AudioStop},
    Named{"MediaNextTrack", XF86XK_AudioNext},
    Named{"MediaPrevTrack", XF86XK_AudioPrev},
    Named{"MediaPreviousTrack", XF86XK_AudioPrev},
    Named{"VolumeUp", XF86XK_AudioRaiseVolume},
    Named{"VolumeDown", XF86XK_AudioLowerVolume},
    Named{"VolumeMute", XF86XK_AudioMute},
};

struct NamedModifier {
  std::string_view name;
  Modifier bit;
};

constexpr std::array kModifiers = {
    NamedModifier{"Ctrl", kCtrl},   NamedModifier{"Control", kCtrl}, NamedModifier{"Alt", kAlt},
    NamedModifier{"Shift", kShift}, NamedModifier{"Super", kSuper},
};

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Letters give the lowercase keysym for either case, so "P" and "p" are the same key and Shift has
// to be named as a modifier. The arithmetic relies on the keysyms of letters, digits and F-keys
// being consecutive.
std::expected<std::uint32_t, std::string> key_of(std::string_view name) {
  if (name.size() == 1) {
    char c = lower(name[0]);
    if (c >= 'a' && c <= 'z') return XK_a + static_cast<std::uint32_t>(c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + static_cast<std::uint32_t>(c - '0');
  }
  // A lone "F" was already taken as a letter. "F12" gives n = 1 * 10 + 2 = 12, hence XK_F1 + 11.
  if (name.size() >= 2 && name.size() <= 3 && lower(name[0]) == 'f') {
    std::uint32_t n = 0;
    // A leading zero rules out "F0" and "F05".
    bool digits = name[1] != '0';
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Anything out of range, such as "F25", falls through to the table and ends as an unknown key.
    if (digits && n >= 1 && n <= 24) return XK_F1 + n - 1;
  }
  for (const auto& key : kNamedKeys)
    if (same_name(name, key.name)) return key.keysym;
  return std::unexpected("未知按键 \"" + std::string(name) + "\"");
}

}  // namespace

// "Ctrl + p" splits into "Ctrl" and "p" and yields kCtrl with XK_p. The parts are views into text,
// and even empty text produces one part, so parts.back() is valid.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator accelerator;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const NamedModifier* found = nullptr;
    for (const auto& m : kModifiers)
      if (same_name(parts[i], m.name)) found = &m;
    // An empty part before the last also ends here: "Ctrl++" splits into "Ctrl", "" and "", so "+"
    // itself cannot be given as a key.
    if (!found) return std::unexpected("未知修饰键 \"" + std::string(parts[i]) + "\"");
    // Compares bits, not names, so "Ctrl+Control+A" is a repeat too.
    if (accelerator.modifiers & found->bit)
      return std::unexpected("修饰键重复 \"" + std::string(parts[i]) + "\"");
    accelerator.modifiers |= found->bit;
  }
  // Catches empty text and a trailing plus, as in "Ctrl+".
  if (parts.back().empty()) return std::unexpected(std::string("缺少按键"));
  auto key = key_of(parts.back());
  if (!key) return std::unexpected(key.error());
  accelerator.keysym = *key;
  return accelerator;
}

// Modifiers come out in a fixed order whatever the input order was: "shift+control+a" parses and
// prints as "Ctrl+Shift+A".
std::string accelerator_text(const Accelerator& a) {
  std::string out;
  if (a.modifiers & kCtrl) out += "Ctrl+";
  if (a.modifiers & kAlt) out += "Alt+";
  if (a.modifiers & kShift) out += "Shift+";
  if (a.modifiers & kSuper) out += "Super+";
  if (a.keysym >= XK_a && a.keysym <= XK_z) return out + static_cast<char>('A' + (a.keysym - XK_a));
  if (a.keysym >= XK_0 && a.keysym <= XK_9) return out + static_cast<char>('0' + (a.keysym - XK_0));
  if (a.keysym >= XK_F1 && a.keysym <= XK_F24)
    return out + "F" + std::to_string(a.keysym - XK_F1 + 1);
  // The first match wins, so XK_Return prints as "Enter", which stands before "Return" in the
  // table.
  for (const auto& key : kNamedKeys)
    if (key.keysym == a.keysym) return out + std::string(key.name);
  // A keysym without a name here; parse_accelerator does not accept the "?" back.
  return out + "?";
}

}  // namespace melvo::platform::hotkeys
