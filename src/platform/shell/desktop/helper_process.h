#pragma once
// Starting one of the host's helper programs (the window, the tray menu): the program of that name
// beside the host's own, with one end of a fresh private socket as its descriptor 3, its standard
// input empty and its standard output on our standard error (the host's standard output may be a
// protocol of its own). It gets no other descriptor of ours, and it ends with us. Main thread.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/window_link/line_channel.h"

namespace melvo::platform::desktop {

struct Helper {
  pid_t pid = 0;
  // Only the helper may write to it (expect_peer is set).
  std::unique_ptr<window_link::LineChannel> channel;
};

// The path of helper `name`: beside the running program.
std::string helper_path(std::string_view name);

// Starts `name`; `exited` runs on the main loop once it has ended (it is reaped then).
std::expected<Helper, std::string> start_helper(std::string_view name,
                                                std::function<void(int status)> exited);

// Forgets the exit watch of `pid` and waits up to `bound_ms` for it to end, then ends it by force:
// the host's last act before it exits, when no loop runs any more.
void reap_helper(pid_t pid, int bound_ms);

}  // namespace melvo::platform::desktop
