#pragma once
// The program's start: builds everything in one fixed order on the main thread, then hands the
// main thread to the shell's event loop.

namespace melvo::app {

enum class HostKind { window, headless };

// Returns the exit code of the event loop. Fatal start-up failures end the process inside.
int run_program(HostKind kind);

}  // namespace melvo::app
