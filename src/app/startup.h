#pragma once
// The program's start: builds everything in one fixed order on the main thread, then hands the
// main thread to the shell's event loop.
#include <string>

namespace melvo::app {

struct AppState;
struct CompiledContext;
class SingleInstance;

// Builds the GTK shell with its window and runs its loop; the exit code. Only the desktop program
// links it, so the headless host carries no toolkit.
using WindowHost = int (*)(AppState& state, SingleInstance* guard, const CompiledContext& context,
                           const std::string& dfid);

// Runs the program with `window_host`, or headless when it is null. Returns the exit code of the
// event loop; fatal start-up failures end the process inside.
int run_program(WindowHost window_host);

}  // namespace melvo::app
