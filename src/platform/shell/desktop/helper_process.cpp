#include "platform/shell/desktop/helper_process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "platform/shell/window_link/wire.h"
#include "util/program.h"

namespace melvo::platform::desktop {

namespace {

// The exit watches by pid, so a helper reaped at the end is not watched twice.
std::map<pid_t, unsigned>& watches() {
  static auto* map = new std::map<pid_t, unsigned>();
  return *map;
}

}  // namespace

std::string helper_path(std::string_view name) {
  auto self = util::own_program();
  if (!self) return std::string(name);
  return (self->parent_path() / name).string();
}

std::expected<Helper, std::string> start_helper(std::string_view name,
                                                std::function<void(int status)> exited) {
  int pair[2];
  if (!window_link::make_socket_pair(pair))
    return std::unexpected("cannot make a socket: " + std::string(g_strerror(errno)));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Our standard error under another number: handed over as 2 itself, GLib leaves the child's
  // 2 closed, and the first socket the child opens (its display's) would take that number and
  // receive every warning written to standard error.
  int errors = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::string path = helper_path(name);
  const gchar* argv[] = {path.c_str(), nullptr};
  const gint source_fds[] = {pair[1]};
  const gint target_fds[] = {window_link::kHelperSocketFd};
  GPid pid = 0;
  GError* error = nullptr;
  // GLib closes every other descriptor in the child: the database, the bus and the sockets of the
  // host stay ours.
  gboolean ok = g_spawn_async_with_pipes_and_fds(
      nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
      // The helper ends with the host even when the host is killed.
      [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, devnull, errors, errors,
      source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr, &error);
  if (devnull >= 0) ::close(devnull);
  if (errors >= 0) ::close(errors);
  ::close(pair[1]);
  if (!ok) {
    ::close(pair[0]);
    std::string text = error ? error->message : "cannot start " + path;
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  Helper helper;
  helper.pid = pid;
  helper.channel = std::make_unique<window_link::LineChannel>(pair[0]);
  helper.channel->expect_peer(pid);
  auto* done = new std::function<void(int)>(std::move(exited));
  watches()[pid] = g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid child, gint status, gpointer data) {
        watches().erase(child);
        g_spawn_close_pid(child);
        auto& fn = *static_cast<std::function<void(int)>*>(data);
        if (fn) fn(status);
      },
      done, [](gpointer data) { delete static_cast<std::function<void(int)>*>(data); });
  return helper;
}

void reap_helper(pid_t pid, int bound_ms) {
  if (auto it = watches().find(pid); it != watches().end()) {
    g_source_remove(it->second);
    watches().erase(it);
  }
  for (int waited = 0;; waited += 10) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return;
    if (waited >= bound_ms) break;
    g_usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace melvo::platform::desktop
