#pragma once
// Appearance, close-behaviour and log-folder commands: set_theme, get_app_settings,
// set_close_behavior, close_main_window, open_log_folder. They run on the worker pool; what they do
// to the window goes through window::window_control(), which carries it to the main loop (and is
// absent in the headless program, where there is no window).
#include <vector>

#include "app/command.h"

namespace melvo::app {

std::vector<NamedCommand> app_commands();

}  // namespace melvo::app
