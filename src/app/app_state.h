#pragma once
// AppState: the one record through which commands, handlers and tasks reach the shared objects.
// Built once at start-up and never changed; each shared object carries its own locks.
#include <atomic>
#include <filesystem>
#include <memory>

namespace melvo::storage { class Database; }
namespace melvo::kugou { class KugouClient; }
namespace melvo::player { class PlayerCoordinator; }

namespace melvo::app {

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<player::PlayerCoordinator> player;
  std::shared_ptr<kugou::KugouClient> client;
  std::shared_ptr<storage::Database> db;
};

// Set once by a quit path, never cleared; while clear, exit requests are refused.
extern std::atomic<bool> QUITTING;
// Set while the minimised window's web view sleeps.
extern std::atomic<bool> WEBVIEW_SUSPENDED;

// Ends the process at once after printing "<message>: <error>" on standard error. Start-up only,
// and for broken invariants.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error);

}  // namespace melvo::app
