#pragma once
// SecretProtector: keeps the login token and t1 unreadable in the database file, in place of a
// per-user data-protection service. AES-256-GCM with a per-user key that never lives in the data
// folder, which backups and folder moves copy. The system protector takes its key from the
// Secret Service when one answers on the session bus, otherwise from a 0600 key file in the
// user's config folder. A key is made only when every place that could hold one has answered
// that it holds none: a keeper that fails to answer leaves the program without a key for the
// run, never with a new one that would strand the stored values. Any thread; the first use may
// wait briefly for the key.
//
// Blob (before the store's Base64): version byte 1, 12-byte nonce, ciphertext, 16-byte tag; the
// version byte is authenticated too.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::storage {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The blob for `plain`; an error text (never holding the value) when it cannot be made.
  virtual std::expected<std::string, std::string> protect(std::string_view plain) = 0;
  // The text inside a blob made by protect(); an error for anything else.
  virtual std::expected<std::string, std::string> unprotect(std::string_view blob) = 0;
  // True when no key could be had for this run: then nothing can be protected or unprotected,
  // whatever the blob.
  virtual bool key_unavailable() { return false; }
};

// Where a key may be kept besides the key file: the Secret Service, or a test double.
class KeyKeeper {
 public:
  enum class Presence { present, absent, unknown };
  virtual ~KeyKeeper() = default;
  // Whether the keeper runs at all; unknown when that question itself went unanswered.
  virtual Presence presence() = 0;
  // The stored key text; nothing when none is stored; an error when the keeper did not answer.
  virtual std::expected<std::optional<std::string>, std::string> lookup() = 0;
  virtual bool store(const std::string& key_text) = 0;
};

// The Secret Service as a keeper, every call bounded by `timeout`.
std::shared_ptr<KeyKeeper> secret_service_keeper(std::chrono::milliseconds timeout);

inline constexpr std::size_t kSecretKeyBytes = 32;

// Seals and opens blobs with a 32-byte key.
std::expected<std::string, std::string> seal_secret(std::string_view key, std::string_view plain);
std::expected<std::string, std::string> open_secret(std::string_view key, std::string_view blob);

// Where the system protector keeps its key.
struct KeyLocation {
  // Folder of the key file `secret.key`; none when no config folder is known.
  std::optional<std::filesystem::path> key_dir;
  bool try_secret_service = true;
  // Bound on every Secret Service call, so a missing or stuck service never holds start-up.
  std::chrono::milliseconds secret_service_timeout{3000};
};

// $XDG_CONFIG_HOME/melvo when that is an absolute path, else $HOME/.config/melvo.
KeyLocation default_key_location();

// The key file inside a key folder.
std::filesystem::path key_file(const std::filesystem::path& key_dir);
// Beside it, a note (no secret in it) that the key lives with the keeper: without the keeper, the
// program then knows a key exists and makes no other.
std::filesystem::path keeper_note(const std::filesystem::path& key_dir);

// The real protector. It looks for its key once, on first use: the keeper's item first, then the
// key file; with neither it makes a key and stores it with the keeper, or, when no keeper runs, in
// a new key file (folder 0700, file 0600). A keeper that cannot answer, a damaged key, or a keeper
// that is gone while the note says it holds the key, leave it without a key for the run. It keeps
// the key (or the failure) for the rest of the run. `keeper` null: the Secret Service when
// `where.try_secret_service`, else none.
std::shared_ptr<SecretProtector> make_system_secret_protector(
    KeyLocation where = default_key_location(), std::shared_ptr<KeyKeeper> keeper = nullptr);

// Test double: a fixed key, and a switch that makes protect and unprotect fail.
class FixedKeyProtector final : public SecretProtector {
 public:
  explicit FixedKeyProtector(std::string key = std::string(kSecretKeyBytes, '\x5a')) : key_(std::move(key)) {}

  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

  std::expected<std::string, std::string> protect(std::string_view plain) override {
    if (is_failing()) return std::unexpected("protector switched to fail");
    return seal_secret(key_, plain);
  }
  std::expected<std::string, std::string> unprotect(std::string_view blob) override {
    if (is_failing()) return std::unexpected("protector switched to fail");
    return open_secret(key_, blob);
  }
  bool key_unavailable() override { return is_failing(); }

 private:
  bool is_failing() {
    std::lock_guard lock(mutex_);
    return failing_;
  }

  const std::string key_;
  std::mutex mutex_;
  bool failing_ = false;
};

}  // namespace melvo::storage
