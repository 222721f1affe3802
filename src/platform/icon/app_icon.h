#pragma once
// The program's icon: a 32 x 32 RGBA PNG kept in the program (tools/icon/make_icon.py drew it).
// The tray shows it and the main window takes it as its icon.
#include <span>

namespace melvo::platform {

std::span<const unsigned char> app_icon_png();

}  // namespace melvo::platform
