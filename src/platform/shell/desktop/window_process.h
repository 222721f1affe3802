#pragma once
// The two helper programs of the desktop host, each started by it with a private socket
// (window_link/) and ended by it: everything GTK and WebKit is here, never in the host, so that
// what they load and allocate leaves with their process.
//
// melvo-window: the main window with its web view (gtk/web_window.h), built from the host's
// "config", hidden until its page has drawn. The page's calls go to the host and its answers come
// back; the page's window calls (minimise, maximise, drag, show...) are served here, and the
// window's state goes to the host after every change, for the host's window rules. The host's
// operations arrive as "do", each answered by a state with the operation's number. The popup tray
// menu and the folder picker are shown here while the window stands. The process ends when its
// window is destroyed or the host goes.
//
// melvo-tray-menu: one popup tray menu while no window stands; it ends when the menu closes.
//
// Both run on their own main thread and return the process's exit code.
#include <functional>
#include <optional>
#include <string_view>

#include "platform/shell/gtk/web_window.h"

namespace melvo::platform::desktop {

using FindAsset = std::function<std::optional<gtk::AssetView>(std::string_view path)>;

// The body of melvo-window; `find_asset` serves the page out of the program's embedded assets.
int run_window_process(FindAsset find_asset);

// The body of melvo-tray-menu.
int run_tray_menu_process();

}  // namespace melvo::platform::desktop
