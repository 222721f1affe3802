/*
 * Encrypts and decrypts small secrets with AES-256-GCM, and finds or makes the key for it.
 * Protecting and unprotecting both fetch the key through one mutex-guarded step that loads it on
 * first use and keeps the outcome, error included, for the object's life. Loading asks the keeper
 * first, then the key file, and makes a fresh key only when neither has one and no note points to
 * a keeper that is absent. The sealing and opening functions hold no state, but must agree on the
 * blob's layout and on the version byte fed in as additional data.
 */
#include "storage/secret_protector.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "storage/data_folder.h"
#include "storage/files.h"
#include "storage/secret_service.h"
#include "util/text.h"

namespace melvo::storage {

namespace {

// Leads each blob and is covered by the tag. Raising it makes open_secret refuse the blobs already
// stored.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Frees the context on every return path. The allocation may give null, which EVP_CIPHER_CTX_free
// accepts, so users test ctx before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Key file content: the key in Base64 and a line end.
std::expected<std::string, std::string> read_key_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(files::errno_text(errno));
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Keeps an oversized file from being read whole. A good one has 45 bytes: 44 Base64 characters
    // for the 32-byte key, and the line end.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  auto key = util::base64_decode(util::trim_unicode_whitespace(text));
  if (!key || key->size() != kSecretKeyBytes) return std::unexpected("secret key file is damaged");
  return *key;
}

// Creates the key file without ever replacing one: written in full to a private temporary, then
// hard-linked to its name. When another process got there first, its key wins.
std::expected<std::string, std::string> create_key_file(const std::filesystem::path& dir, const std::string& key) {
  std::error_code ec;
  if (!create_private_dirs(dir, ec)) return std::unexpected("secret key folder: " + ec.message());
  auto file = key_file(dir);
  auto tmp = file;
  // The process id keeps two processes that start together from writing the same temporary.
  tmp += ".tmp-" + std::to_string(::getpid());
  if (auto w = files::write_file_atomically(tmp, util::base64_encode(key) + "\n"); !w)
    return std::unexpected("secret key file: " + w.error());
  int rc = ::link(tmp.c_str(), file.c_str());
  // Saved at once, since the unlink below may change errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return read_key_file(file);
    return std::unexpected("secret key file: " + files::errno_text(err));
  }
  files::sync_dir(dir);
  return key;
}

// Looks at the name itself and does not follow a link, so a dangling link at the key file's name
// counts as present and leads to a read error, not to a new key.
bool present(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class SecretServiceKeeper final : public KeyKeeper {
 public:
  explicit SecretServiceKeeper(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  Presence presence() override {
    switch (secret_service_presence(timeout_)) {
      case ServicePresence::present:
        return Presence::present;
      case ServicePresence::absent:
        return Presence::absent;
      case ServicePresence::unknown:
        break;
    }
    return Presence::unknown;
  }
  std::expected<std::optional<std::string>, std::string> lookup() override {
    return secret_service_lookup_key(timeout_);
  }
  bool store(const std::string& key_text) override {
    return secret_service_store_key(key_text, timeout_);
  }

 private:
  std::chrono::milliseconds timeout_;
};

// After construction only key_ changes, and key() hands out a copy of it, so encryption and
// decryption run outside the mutex.
class SystemSecretProtector final : public SecretProtector {
 public:
  SystemSecretProtector(KeyLocation where, std::shared_ptr<KeyKeeper> keeper)
      : where_(std::move(where)), keeper_(std::move(keeper)) {}

  std::expected<std::string, std::string> protect(std::string_view plain) override {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    return seal_secret(*k, plain);
  }

  std::expected<std::string, std::string> unprotect(std::string_view blob) override {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    return open_secret(*k, blob);
  }

  // May be the first use, and then does the whole key search, with its waits, before it answers.
  bool key_unavailable() override { return !key(); }

 private:
  // The mutex is held during the load, so threads arriving together wait for one result instead of
  // each making a key. An empty key_ means not tried yet; a stored error is returned again without
  // another attempt.
  std::expected<std::string, std::string> key() {
    std::lock_guard lock(mutex_);
    if (!key_) key_ = load_key();
    return *key_;
  }

  // Writes the note that the keeper holds the key; false when it cannot be written.
  bool write_note() {
    // With no folder there is nowhere to put a note. That counts as success, so the keeper can
    // still be given the key.
    if (!where_.key_dir) return true;
    std::error_code ec;
    if (!create_private_dirs(*where_.key_dir, ec)) return false;
    return files::write_file_atomically(keeper_note(*where_.key_dir), "secret-service\n")
        .has_value();
  }

  std::expected<std::string, std::string> load_key() {
    auto presence = keeper_ ? keeper_->presence() : KeyKeeper::Presence::absent;
    // Not knowing whether the keeper runs is not knowing whether it holds the key.
    if (presence == KeyKeeper::Presence::unknown)
      return std::unexpected("密钥服务未响应，无法确认已保存的密钥");
    const bool keeper = presence == KeyKeeper::Presence::present;
    if (keeper) {
      auto stored = keeper_->lookup();
      if (!stored) return std::unexpected("查询密钥服务失败: " + stored.error());
      // The outer layer says whether the keeper answered, the inner one whether it holds a key. A
      // damaged key ends the search with an error, because a fresh one could not open values
      // sealed earlier.
      if (*stored) {
        auto decoded = util::base64_decode(**stored);
        if (!decoded || decoded->size() != kSecretKeyBytes)
          return std::unexpected("密钥服务中保存的密钥已损坏");
        // Found with the keeper: a later run without it must know not to make another.
        if (where_.key_dir && !present(keeper_note(*where_.key_dir))) (void)write_note();
        return *decoded;
      }
    }
    if (where_.key_dir) {
      // The file's result is final even when it is an error: an unreadable or damaged key file
      // must not lead to a new key.
      if (present(key_file(*where_.key_dir))) return read_key_file(key_file(*where_.key_dir));
      // The note blocks only while the keeper is absent. A keeper that is running and answered
      // that it has no key lets the search go on to a fresh one.
      if (!keeper && present(keeper_note(*where_.key_dir)))
        return std::unexpected("密钥保存在密钥服务中，但密钥服务现在不可用");
    }
    std::string fresh(kSecretKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
      return std::unexpected("no random bytes for the secret key");
    if (keeper) {
      // The note first: a key the keeper holds must never be outlived by a run that lacks both.
      if (write_note() && keeper_->store(util::base64_encode(fresh))) return fresh;
      // The key goes to the file instead. A note left here would claim a key for the keeper, and a
      // later run with neither keeper nor key file would refuse to make one.
      if (where_.key_dir) (void)files::remove_if_present(keeper_note(*where_.key_dir));
    }
    // Returns what that call answers, not `fresh`, since another process may have created the file
    // first.
    if (where_.key_dir) return create_key_file(*where_.key_dir, fresh);
    return std::unexpected("no place to keep the secret key");
  }

  const KeyLocation where_;
  const std::shared_ptr<KeyKeeper> keeper_;
  std::mutex mutex_;
  std::optional<std::expected<std::string, std::string>> key_;  // guarded by mutex_
};

}  // namespace

// Builds the blob in one buffer. A 5-byte text gives 1 + 12 + 5 + 16 = 34 bytes, with the
// ciphertext at offset 13 and the tag at 18.
std::expected<std::string, std::string> seal_secret(std::string_view key, std::string_view plain) {
  if (key.size() != kSecretKeyBytes) return std::unexpected("secret key has the wrong size");
  // OpenSSL takes lengths as int, so the cast further down must not overflow.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64) return std::unexpected("secret too long");
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  // Each call draws a new nonce: GCM loses its protection when one repeats under the same key.
  // Sealing the same text twice therefore gives different blobs.
  if (RAND_bytes(p + 1, kNonceBytes) != 1) return std::unexpected("no random bytes for the nonce");
  CipherCtx c;
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce. The update with a null output
  // feeds the version byte as additional data, and the tag can be read only after the final step.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), p + 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, p, 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, p + 1 + kNonceBytes, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, p + 1 + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, p + 1 + kNonceBytes + plain.size()) != 1)
    return std::unexpected("AES-GCM encryption failed");
  return out;
}

std::expected<std::string, std::string> open_secret(std::string_view key, std::string_view blob) {
  if (key.size() != kSecretKeyBytes) return std::unexpected("secret key has the wrong size");
  // The shortest valid blob is 29 bytes, an empty text. Checking this first keeps the subtraction
  // below from wrapping; 34 bytes give n = 5.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kVersion)
    return std::unexpected("not a protected value");
  std::size_t n = blob.size() - 1 - kNonceBytes - kTagBytes;
  if (n > static_cast<std::size_t>(INT_MAX)) return std::unexpected("protected value too long");
  const unsigned char* p = bytes(blob);
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is an input here; OpenSSL takes it through a non-const pointer.
  unsigned char tag[kTagBytes];
  std::copy(p + 1 + kNonceBytes + n, p + blob.size(), tag);
  CipherCtx c;
  int len = 0;
  // Mirrors the steps of seal_secret, with the tag set before the final call, which verifies it.
  // Until that succeeds `plain` holds unverified bytes, so a wrong key or a changed byte returns
  // only the error.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), p + 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, p, 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &len, p + 1 + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1)
    return std::unexpected("protected value does not decrypt");
  return plain;
}

KeyLocation default_key_location() {
  KeyLocation where;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An unset, empty or relative value is passed over. With neither variable usable key_dir stays
  // empty, and only a keeper can then hold the key.
  if (xdg && xdg[0] == '/') where.key_dir = std::filesystem::path(xdg) / "melvo";
  else if (home && home[0] == '/') where.key_dir = std::filesystem::path(home) / ".config" / "melvo";
  return where;
}

std::filesystem::path key_file(const std::filesystem::path& key_dir) { return key_dir / "secret.key"; }

std::filesystem::path keeper_note(const std::filesystem::path& key_dir) {
  return key_dir / "secret.key.in-keyring";
}

std::shared_ptr<KeyKeeper> secret_service_keeper(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceKeeper>(timeout);
}

std::shared_ptr<SecretProtector> make_system_secret_protector(KeyLocation where,
                                                              std::shared_ptr<KeyKeeper> keeper) {
  // A keeper passed in is used whatever try_secret_service says. The timeout is read here, before
  // `where` is moved from.
  if (!keeper && where.try_secret_service)
    keeper = secret_service_keeper(where.secret_service_timeout);
  return std::make_shared<SystemSecretProtector>(std::move(where), std::move(keeper));
}

}  // namespace melvo::storage
