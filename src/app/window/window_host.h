#pragma once
#include <string>
// The window host: the desktop program's shell. It builds the desktop shell from the compiled
// context (the window itself runs in a process of its own, platform/shell/desktop/), hands the
// page's calls to the dispatcher, the window's events to the window rules (window_rules.h) and a
// second start to show_main_window, and runs the main loop on the main thread until a quit path
// ends it.
#include "app/app_state.h"
#include "app/compiled_context.h"
#include "app/single_instance.h"

namespace melvo::app {

// Main thread; returns the loop's exit code. A shell that cannot be built is a fatal stop.
// With MELVO_TEST_HOOKS=1 in the environment (tests only) the shell also serves the test control
// protocol on standard input and output (platform/shell/desktop/desktop_shell.h).
int run_window_host(AppState& state, SingleInstance* guard, const CompiledContext& context,
                    const std::string& dfid);

}  // namespace melvo::app
