#include "storage/secret_protector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "storage/secret_service.h"
#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"

namespace melvo::storage {
namespace {

using testing::mode_of;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kKey(kSecretKeyBytes, '\x11');

TEST(SecretBlob, SealsAndOpensAndRejectsAnythingElse) {
  auto blob = seal_secret(kKey, "token-value");
  ASSERT_TRUE(blob);
  EXPECT_EQ(static_cast<unsigned char>((*blob)[0]), 1);  // version
  EXPECT_EQ(blob->find("token-value"), std::string::npos);
  EXPECT_EQ(open_secret(kKey, *blob), "token-value");
  EXPECT_NE(*seal_secret(kKey, "token-value"), *blob);  // fresh nonce each time
  EXPECT_EQ(open_secret(kKey, *seal_secret(kKey, "")), "");

  std::string flipped = *blob;
  flipped[flipped.size() / 2] ^= 1;
  std::string version = *blob;
  version[0] = 2;
  for (const auto& bad : {flipped, version, blob->substr(0, 20), std::string()})
    EXPECT_FALSE(open_secret(kKey, bad));
  EXPECT_FALSE(open_secret(std::string(kSecretKeyBytes, '\x12'), *blob));
  EXPECT_FALSE(seal_secret("short", "x"));
}

TEST(SystemProtector, KeyFileIsPrivateAndSharedBetweenRuns) {
  test::TempDir home;
  auto dir = home.path() / "config" / "melvo";
  KeyLocation where{dir, false};
  std::string blob;
  {
    auto first = make_system_secret_protector(where);
    auto sealed = first->protect("t1-value");
    ASSERT_TRUE(sealed) << sealed.error();
    blob = *sealed;
  }
  EXPECT_EQ(mode_of(key_file(dir)), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(home.path() / "config"), 0700u);
  auto second = make_system_secret_protector(where);  // the next run
  EXPECT_EQ(second->unprotect(blob), "t1-value");
}

TEST(SystemProtector, DamagedKeyFileFailsInsteadOfReplacingTheKey) {
  test::TempDir home;
  test::write_file(key_file(home.path()), "not a key\n");
  auto protector = make_system_secret_protector(KeyLocation{home.path(), false});
  EXPECT_FALSE(protector->protect("x"));
  EXPECT_EQ(test::read_file(key_file(home.path())), "not a key\n");
}

TEST(SystemProtector, NoConfigFolderMeansNoProtection) {
  auto protector = make_system_secret_protector(KeyLocation{std::nullopt, false});
  EXPECT_FALSE(protector->protect("x"));
}

TEST(SystemProtector, UnreachableSessionBusFallsBackToTheKeyFileQuickly) {
  test::TempDir home;
  // Under dbus-run-session there is a bus with no Secret Service; here the bus itself is gone.
  for (std::optional<std::string> bus : {std::optional<std::string>("unix:path=/nonexistent/melvo-bus"),
                                         std::optional<std::string>()}) {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus);
    auto dir = home.path() / (bus ? "a" : "b");
    auto run = std::async(std::launch::async, [&] {
      auto protector = make_system_secret_protector(KeyLocation{dir, true, std::chrono::milliseconds(500)});
      auto blob = protector->protect("v");
      return blob && protector->unprotect(*blob) == "v";
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "key lookup hung";
    EXPECT_TRUE(run.get());
    EXPECT_EQ(mode_of(key_file(dir)), 0600u);
  }
}

TEST(SystemProtector, WithTheTestSessionBusNeverHangs) {
  // A real keyring is the user's: the test stores nothing in it.
  if (secret_service_available(std::chrono::milliseconds(1000))) GTEST_SKIP() << "a Secret Service runs here";
  test::TempDir home;
  auto run = std::async(std::launch::async, [&] {
    auto protector = make_system_secret_protector(KeyLocation{home.path(), true, std::chrono::milliseconds(1000)});
    auto blob = protector->protect("v");
    return blob && protector->unprotect(*blob) == "v";
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Secret Service call hung";
  EXPECT_TRUE(run.get());
}

TEST(KeyLocation, ConfigFolderRule) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(default_key_location().key_dir, std::filesystem::path("/cfg/melvo"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(default_key_location().key_dir, std::filesystem::path("/home/u/.config/melvo"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_key_location().key_dir, std::nullopt);
  }
}

}  // namespace
}  // namespace melvo::storage
