// The X11 hot-keys on a real X server (Xvfb in the test run): grabs, a conflict with another
// client, and key presses sent by xdotool through the server.
#include "platform/hotkeys/x11_hotkeys.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/main_loop.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace melvo::platform::hotkeys {
namespace {

using namespace std::chrono_literals;

using test::run_main_loop_until;

// Runs xdotool in the background so the main context keeps turning while it types.
std::thread type_keys(const std::string& keys) {
  return std::thread([keys] { (void)std::system(("xdotool key --delay 20 " + keys).c_str()); });
}

class X11HotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  }
};

TEST_F(X11HotKeysTest, TakesFreeKeysReportsHeldOnesAndDeliversPresses) {
  // Another program holds Ctrl+Alt+M.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_m), ControlMask | Mod1Mask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto created = X11HotKeys::create();
  ASSERT_TRUE(created) << created.error();
  auto& keys = **created;
  std::vector<std::string> seen;
  auto record = [&](const char* name) {
    return [&seen, name](KeyEvent e) {
      seen.push_back(std::string(name) + (e == KeyEvent::pressed ? " down" : " up"));
    };
  };
  for (const char* text :
       {"Ctrl+Alt+Space", "Ctrl+Alt+Right", "Ctrl+Alt+Left", "Ctrl+Alt+Up", "Ctrl+Alt+Down"}) {
    auto ok = keys.register_hotkey(*parse_accelerator(text), record(text));
    EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error());
  }
  auto held = keys.register_hotkey(*parse_accelerator("Ctrl+Alt+M"), record("M"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), kGrabConflict);
  EXPECT_EQ(keys.registered_count(), 5u);

  // With Num Lock lit the grab still holds; a plain Right is not ours.
  auto typing = type_keys("ctrl+alt+Right Right Num_Lock ctrl+alt+Left Num_Lock");
  bool all = run_main_loop_until([&] { return seen.size() >= 4; });
  typing.join();
  ASSERT_TRUE(all) << testing::PrintToString(seen);
  run_main_loop_until([] { return false; }, 200ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"Ctrl+Alt+Right down", "Ctrl+Alt+Right up",
                                            "Ctrl+Alt+Left down", "Ctrl+Alt+Left up"}));

  // Once the other program lets go, the key is ours; after unregistering, presses reach nobody.
  XUngrabKey(other, XKeysymToKeycode(other, XK_m), ControlMask | Mod1Mask,
             DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_TRUE(keys.register_hotkey(*parse_accelerator("Ctrl+Alt+M"), record("M")));
  keys.unregister_all();
  seen.clear();
  auto again = type_keys("ctrl+alt+Right");
  again.join();
  run_main_loop_until([] { return false; }, 300ms);
  EXPECT_TRUE(seen.empty());
  XCloseDisplay(other);
}

}  // namespace
}  // namespace melvo::platform::hotkeys
