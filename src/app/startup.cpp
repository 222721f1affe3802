#include "app/startup.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/command.h"
#include "app/compiled_context.h"
#include "app/quit_path.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/snapshot_hook.h"
#include "audio/native_engine.h"
#include "kugou/client.h"
#include "kugou/service_config.h"
#include "log/log.h"
#include "platform/media_controls/mpris_controls.h"
#include "platform/shell/headless/headless_shell.h"
#include "player/coordinator.h"
#include "player/play_recording.h"
#include "storage/data_folder.h"
#include "storage/database.h"
#include "util/program.h"

namespace melvo::app {

std::atomic<bool> QUITTING{false};
std::atomic<bool> WEBVIEW_SUSPENDED{false};

void fatal_stop(std::string_view message, std::string_view error) {
  std::string text = std::string(message) + ": " + std::string(error) + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The compiled context is built on a thread with a large stack of its own, then joined.
CompiledContext build_context_on_own_thread() {
  struct Job {
    std::optional<CompiledContext> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = build_compiled_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_stop("unable to create thread with 8MiB stack", std::to_string(rc));
  pthread_join(thread, nullptr);
  if (!job.result) std::abort();
  return std::move(*job.result);
}

// The headless host's quit: the one quit path, then the flag and the end of the loop with code 0.
// On the host's loop, which has nothing else to do meanwhile.
void quit(platform::Shell& shell, AppState& state) {
  prepare_quit(state);
  QUITTING.store(true);
  shell.exit(0);
}

int run_headless(AppState& state, SingleInstance* guard, const std::string& dfid) {
  platform::HeadlessShell shell(STDIN_FILENO, stdout);
  shell.set_invoke_handler([&](platform::Invocation& call) {
    return dispatch_command(CommandContext{state, shell}, call);
  });
  shell.set_show_window_handler([] { log::info("收到第二次启动请求，显示主窗口"); });
  shell.set_stdin_closed_handler([&] { quit(shell, state); });
  watch_quit_signals([&shell, &state] { shell.post([&shell, &state] { quit(shell, state); }); });
  // When the loop is ready: the setup step. The headless host has no tray, hot-keys or window.
  shell.post([&shell, &state, dfid] {
    if (auto ok = setup_app(shell, state, dfid, SetupHooks{}); !ok)
      fatal_stop("构建澄籁 Melvo 宿主失败", ok.error());
  });
  if (guard) guard->listen([&shell] { shell.post([&shell] { shell.show_main_window(); }); });
  return shell.run();
}

// melvo-devices beside the running program, or nothing.
std::string device_lister() {
  auto self = util::own_program();
  if (!self) return {};
  auto lister = self->parent_path() / "melvo-devices";
  std::error_code ec;
  return std::filesystem::is_regular_file(lister, ec) ? lister.string() : std::string();
}

}  // namespace

int run_program(WindowHost window_host) {
  // Before anything else touches OpenSSL: tasks may still be signing or encrypting on a worker
  // while the process exits (the start-up task's registration, a command in flight), and
  // OpenSSL's exit-time clean-up would free the locks under them. The process ends without it,
  // as it already does for the log and the worker pool.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  // Before any thread starts: glibc gives each new thread an arena of its own, up to eight per
  // core, and each keeps the free pages it had. Every track's pipeline brings threads of its own,
  // so memory stepped up with each track change, and in the tray the host's threads held about
  // 1.5 MiB more. One arena serves this program's few busy threads: with a second one the
  // stream's buffers and the rest each kept pages of their own (in the tray, about 0.9 MiB more
  // than with one). A user's MALLOC_ARENA_MAX still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);

  // 1. Compiled context.
  CompiledContext context = build_context_on_own_thread();

  // 2. Data folder, 3. rolling log.
  auto choice = storage::choose_storage_dir();
  const auto& data_dir = choice.dir;
  log::start_log(data_dir);
  if (choice.warning) log::warn(*choice.warning);

  // One instance per data folder, checked before the database so a second start never touches
  // the running instance's file.
  std::unique_ptr<SingleInstance> guard;
  if (auto acquired = SingleInstance::acquire(data_dir); acquired) {
    guard = std::move(*acquired);
    if (guard->role() == SingleInstance::Role::secondary) {
      if (!guard->hand_over()) log::warn("单实例: 无法联系正在运行的实例");
      return 0;
    }
  } else {
    log::warn(acquired.error());
  }

  // 4. Database.
  auto db = storage::open_database(data_dir);
  if (!db) fatal_stop("初始化 SQLite 数据库失败", db.error());

  // 5. Media player. The devices are listed by melvo-devices beside this program, so the sound
  // server's client libraries the probe loads do not stay here; without it they are probed here.
  auto engine =
      audio::create_native_engine(std::make_shared<platform::MprisControls>(), device_lister());
  if (!engine) fatal_stop("初始化原生 Windows MediaPlayer 失败", engine.error());

  // 6. Service client; the stored fingerprint goes on to the setup step.
  auto built = kugou::build_client(**db, kugou::service_config_from_environment());
  std::string dfid = built.dfid;

  // 7. Player.
  auto player = player::PlayerCoordinator::create(*engine, built.client, *db);
  player::install_play_recording(player);
  // Until the start-up task has read the last snapshot back, a quit (or any save) must not
  // replace it with this run's empty queue.
  player->hold_snapshot_until_restored();

  // 8. Application state.
  AppState state;
  state.data_dir = data_dir;
  state.player = player;
  state.client = built.client;
  state.db = *db;
  set_save_snapshot_hook([](AppState& s) {
    if (s.player) s.player->save_snapshot();
  });

  // 9./10. Shell and its event loop.
  if (window_host) return window_host(state, guard.get(), context, dfid);
  return run_headless(state, guard.get(), dfid);
}

}  // namespace melvo::app
