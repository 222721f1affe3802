#pragma once
// What a closed window leaves in the host process, given back to the system.
namespace melvo::platform::gtk {

struct Released {
  long heap_kib = 0;     // free heap that malloc handed back
  long library_kib = 0;  // library pages only this process still had in memory
};

// Main thread, after the window and its web view are gone.
Released release_window_leftovers();

}  // namespace melvo::platform::gtk
