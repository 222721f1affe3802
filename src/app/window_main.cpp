// melvo-window: the desktop program's main window, in a process of its own (started by melvo).
#include "platform/shell/desktop/window_process.h"
#include "ui_assets/assets.h"

int main() {
  return melvo::platform::desktop::run_window_process(
      [](std::string_view path) -> std::optional<melvo::platform::gtk::AssetView> {
        const melvo::ui_assets::Asset* asset = melvo::ui_assets::find_asset(path);
        if (!asset) return std::nullopt;
        return melvo::platform::gtk::AssetView{asset->mime, asset->bytes};
      });
}
