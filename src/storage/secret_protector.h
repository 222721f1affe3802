#pragma once
// SecretProtector: keeps the login token and t1 unreadable in the database file, in place of a
// per-user data-protection service. AES-256-GCM with a per-user key that never lives in the data
// folder, which backups and folder moves copy. The system protector takes its key from the
// Secret Service when one answers on the session bus, otherwise from a 0600 key file in the
// user's config folder. Any thread; the first use may wait briefly for the key.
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
};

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

// The real protector. It looks for its key once, on first use: the Secret Service's item first,
// then the key file; with neither it makes a key and stores it in the Secret Service, or, when no
// service answers, in a new key file (folder 0700, file 0600). It keeps the key (or the failure)
// for the rest of the run.
std::shared_ptr<SecretProtector> make_system_secret_protector(KeyLocation where = default_key_location());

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
