#pragma once
// The one way the program ends, whatever asks for it: the page's close button or the window's
// close with the behaviour "exit", the tray's quit item, SIGTERM (a desktop logout) and SIGINT
// (Ctrl+C), the end of melvo-headless's input. Each host saves its window's bounds first, then
// runs prepare_quit, then sets QUITTING and asks its shell to exit with code 0.
#include <chrono>
#include <functional>

#include "app/app_state.h"
#include "app/startup_task.h"

namespace melvo::app {

// How long the quit waits for the player's work to end before it saves anyway.
inline constexpr std::chrono::seconds kQuitWait{5};

// Blocks, up to about kQuitWait, so call it where waiting is fine (never on the GTK main loop).
//  1. The player stops: no start begins any more, the start under way and the play recordings are
//     cancelled, and the player's tasks (event loop, autosave, watch) end; all are waited for.
//     Nothing of the player then runs while the process is torn down.
//  2. The playback snapshot is saved, after the above so it names what was playing, and the copy
//     of a data folder moved this run is refreshed.
// Runs once; a later call only waits for the first to finish.
void prepare_quit(AppState& state);

// Whether the quit has begun: the start-up task stops early then.
bool quit_begun();

// The player's tasks as the start-up task left them, kept for the quit. Tasks kept after the quit
// has begun are stopped at once.
void keep_player_tasks(PlayerTasks tasks);

// Turns SIGTERM and SIGINT into `quit`, called once on a thread of its own (it must only post to
// the host). A second signal while the quit runs ends the process the usual way.
void watch_quit_signals(std::function<void()> quit);

}  // namespace melvo::app
