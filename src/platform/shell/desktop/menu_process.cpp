/*
 * Shows one tray menu for the host and exits. It reads a single request from the inherited socket,
 * opens the menu under GTK's loop, and answers with "menu-closed", carrying an id only when an
 * item was chosen.
 */
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/shell/desktop/window_process.h"
#include "platform/shell/window_link/line_channel.h"
#include "platform/shell/window_link/wire.h"
#include "platform/tray_menu/gtk_tray_menu.h"

// Apart from the window's process: a menu needs GTK alone, and a process that does not load WebKit
// shows it sooner.
namespace melvo::platform::desktop {

using nlohmann::json;
using window_link::decode;
using window_link::encode;

namespace {
constexpr std::chrono::milliseconds kRequestBound{30000};
constexpr std::chrono::milliseconds kFlushBound{1000};
}  // namespace

int run_tray_menu_process() {
  if (auto error = window_link::check_parent_socket(window_link::kHelperSocketFd)) {
    std::fprintf(stderr, "melvo-tray-menu: %s\n", error->c_str());
    return 2;
  }
  auto channel = std::make_unique<window_link::LineChannel>(window_link::kHelperSocketFd);
  auto line = channel->read_line(kRequestBound);
  auto request = line ? decode(*line) : std::nullopt;
  // A timeout, undecodable text or another kind of message ends here with 2 and no answer.
  if (!request || (*request)["t"] != "menu") return 2;
  // The request was valid but no menu can be shown: the host still gets its "menu-closed", without
  // an id.
  auto give_up = [&channel] {
    channel->send(encode({{"t", "menu-closed"}}));
    channel->flush(kFlushBound);
    return 1;
  };
  g_set_prgname("melvo");
  if (!gtk_init_check(nullptr, nullptr)) return give_up();
  tray_menu::GtkTrayMenu menu;
  auto finish = [&channel](json message) {
    channel->send(encode(message));
    gtk_main_quit();
  };
  menu.set_dismissed_handler([&finish] { finish({{"t", "menu-closed"}}); });
  menu.open(window_link::menu_request(*request), window_link::menu_anchor(*request),
            [&finish](std::string id) {
              finish({{"t", "menu-closed"}, {"id", id}});
            });
  // Checked before the loop starts, since without an open menu no choice or dismissal would come
  // to end it.
  if (!menu.is_open()) return give_up();
  // The host going ends the menu too.
  channel->start([](std::string) {}, [] { gtk_main_quit(); });
  gtk_main();
  // The answer was sent just before the loop quit, so it gets up to 1000 ms to leave.
  channel->flush(kFlushBound);
  return 0;
}

}  // namespace melvo::platform::desktop
