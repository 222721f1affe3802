// The accelerator parser and the hot-key registry, through the double.
#include <gtest/gtest.h>

#include "platform/hotkeys/fake_hotkeys.h"

namespace melvo::platform::hotkeys {
namespace {

TEST(AcceleratorTest, ParsesTheFormAndRefusesTheRest) {
  const struct {
    const char* text;
    const char* canonical;  // null: not an accelerator
  } cases[] = {
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
      {"Ctrl+Alt+Right", "Ctrl+Alt+Right"},
      {"Ctrl+Alt+Left", "Ctrl+Alt+Left"},
      {"Ctrl+Alt+Up", "Ctrl+Alt+Up"},
      {"Ctrl+Alt+Down", "Ctrl+Alt+Down"},
      {"Ctrl+Alt+M", "Ctrl+Alt+M"},
      {"ctrl+ALT+m", "Ctrl+Alt+M"},             // names in any case
      {"Control + Shift + 7", "Ctrl+Shift+7"},  // blanks around names, Control for Ctrl
      {"Alt+Ctrl+Super+F24", "Ctrl+Alt+Super+F24"},
      {"Shift+f1", "Shift+F1"},
      {"Ctrl+PageUp", "Ctrl+PageUp"},
      {"Ctrl+Alt+ArrowLeft", "Ctrl+Alt+Left"},
      {"MediaPlayPause", "MediaPlayPause"},
      {"Super+Esc", "Super+Escape"},
      {"Ctrl+Alt+Delete", "Ctrl+Alt+Delete"},
      {"Ctrl+Foo", nullptr},     // no such key
      {"Ctrl+Alt", nullptr},     // modifiers only
      {"Hyper+A", nullptr},      // no such modifier
      {"Ctrl+Ctrl+A", nullptr},  // a modifier twice
      {"Ctrl+A+B", nullptr},     // two keys
      {"Ctrl++", nullptr},       // an empty name
      {"Ctrl+F0", nullptr},      // F-keys run from 1
      {"Ctrl+F25", nullptr},     // ... to 24
      {"Ctrl+F01", nullptr},
      {"", nullptr},
      {"Ctrl+Alt+空格", nullptr},  // not ASCII
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(parsed) << c.text;
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(accelerator_text(*parsed), c.canonical) << c.text;
  }
}

TEST(HotKeyRegistryTest, RefusesWhatIsTakenOrHeldAndGivesEverythingBack) {
  FakeHotKeys keys;
  keys.taken = {"Ctrl+Alt+M"};
  int presses = 0, releases = 0;
  auto count = [&](KeyEvent e) { (e == KeyEvent::pressed ? presses : releases)++; };

  EXPECT_TRUE(keys.register_hotkey(*parse_accelerator("Ctrl+Alt+Space"), count));
  // Held by us already: X would say nothing, the registry refuses it.
  auto twice = keys.register_hotkey(*parse_accelerator("ctrl+alt+space"), count);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), kAlreadyRegistered);
  auto taken = keys.register_hotkey(*parse_accelerator("Ctrl+Alt+M"), count);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), kFakeTaken);
  EXPECT_EQ(keys.grabbed(), std::vector<std::string>{"Ctrl+Alt+Space"});

  EXPECT_TRUE(keys.press_key("Ctrl+Alt+Space"));
  EXPECT_TRUE(keys.release_key("Ctrl+Alt+Space"));
  EXPECT_FALSE(keys.press_key("Ctrl+Alt+M"));
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);

  keys.unregister_all();
  EXPECT_TRUE(keys.grabbed().empty());
  EXPECT_EQ(keys.registered_count(), 0u);
  EXPECT_FALSE(keys.press_key("Ctrl+Alt+Space"));
  EXPECT_TRUE(keys.register_hotkey(*parse_accelerator("Ctrl+Alt+Space"), count));
}

}  // namespace
}  // namespace melvo::platform::hotkeys
