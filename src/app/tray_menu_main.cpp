// melvo-tray-menu: one popup tray menu while the program has no window (started by melvo).
#include "platform/shell/desktop/window_process.h"

int main() {
  return melvo::platform::desktop::run_tray_menu_process();
}
