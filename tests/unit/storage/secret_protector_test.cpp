#include "storage/secret_protector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "storage/secret_service.h"
#include "support/temp_dir.h"
#include "unit/storage/storage_fixture.h"
#include "util/text.h"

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

// A keeper with switches: whether it runs, what a lookup answers, whether a store succeeds.
class FakeKeeper final : public KeyKeeper {
 public:
  Presence presence_ = Presence::present;
  std::optional<std::string> stored_;
  bool lookup_fails_ = false;
  bool store_works_ = true;
  int stores_ = 0;

  Presence presence() override { return presence_; }
  std::expected<std::optional<std::string>, std::string> lookup() override {
    if (lookup_fails_) return std::unexpected("timed out");
    return stored_;
  }
  bool store(const std::string& key_text) override {
    ++stores_;
    if (store_works_) stored_ = key_text;
    return store_works_;
  }
};

bool round_trips(SecretProtector& p) {
  auto blob = p.protect("token");
  return blob && p.unprotect(*blob) == "token";
}

TEST(SystemProtector, AKeeperThatDoesNotAnswerNeverGetsItsKeyReplaced) {
  test::TempDir home;
  auto dir = home.path() / "melvo";
  auto keeper = std::make_shared<FakeKeeper>();
  std::string blob;
  {
    auto first = make_system_secret_protector(KeyLocation{dir, true}, keeper);  // first run
    auto made = first->protect("token");
    ASSERT_TRUE(made);
    blob = *made;
  }
  ASSERT_TRUE(keeper->stored_);
  const std::string key_text = *keeper->stored_;
  EXPECT_EQ(keeper->stores_, 1);
  EXPECT_FALSE(std::filesystem::exists(key_file(dir)));
  EXPECT_TRUE(std::filesystem::exists(keeper_note(dir)));

  // A lookup that fails, or a keeper whose presence cannot be told: no key this run, nothing
  // stored anywhere, and the next good run still opens the old blob.
  for (auto hiccup : {0, 1}) {
    keeper->lookup_fails_ = hiccup == 0;
    keeper->presence_ = hiccup == 0 ? KeyKeeper::Presence::present : KeyKeeper::Presence::unknown;
    auto run = make_system_secret_protector(KeyLocation{dir, true}, keeper);
    EXPECT_FALSE(run->protect("x"));
    EXPECT_FALSE(run->unprotect(blob));
    EXPECT_TRUE(run->key_unavailable());
  }
  EXPECT_EQ(keeper->stores_, 1);
  EXPECT_EQ(keeper->stored_, key_text);
  EXPECT_FALSE(std::filesystem::exists(key_file(dir)));

  // The keeper gone altogether: the note says a key exists, so no key file is made to strand it.
  keeper->lookup_fails_ = false;
  keeper->presence_ = KeyKeeper::Presence::absent;
  auto without = make_system_secret_protector(KeyLocation{dir, true}, keeper);
  EXPECT_FALSE(without->protect("x"));
  EXPECT_FALSE(std::filesystem::exists(key_file(dir)));

  keeper->presence_ = KeyKeeper::Presence::present;
  auto back = make_system_secret_protector(KeyLocation{dir, true}, keeper);
  EXPECT_EQ(back->unprotect(blob), "token");
}

TEST(SystemProtector, MovingBetweenTheKeyFileAndTheKeeperStrandsNoKey) {
  test::TempDir home;
  auto dir = home.path() / "melvo";
  auto keeper = std::make_shared<FakeKeeper>();
  keeper->presence_ = KeyKeeper::Presence::absent;
  auto blob = make_system_secret_protector(KeyLocation{dir, true}, keeper)->protect("token");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(std::filesystem::exists(key_file(dir)));

  // A keeper appears and holds nothing: the key file still serves, nothing new is made.
  keeper->presence_ = KeyKeeper::Presence::present;
  auto with = make_system_secret_protector(KeyLocation{dir, true}, keeper);
  EXPECT_EQ(with->unprotect(*blob), "token");
  EXPECT_EQ(keeper->stores_, 0);

  // A key found with the keeper (stored there by an older run) leaves the note behind, so a
  // later run without the keeper does not make a second key.
  test::TempDir other;
  auto dir2 = other.path() / "melvo";
  auto keeper2 = std::make_shared<FakeKeeper>();
  keeper2->stored_ = util::base64_encode(kKey);
  EXPECT_TRUE(round_trips(*make_system_secret_protector(KeyLocation{dir2, true}, keeper2)));
  EXPECT_TRUE(std::filesystem::exists(keeper_note(dir2)));
  keeper2->presence_ = KeyKeeper::Presence::absent;
  EXPECT_FALSE(make_system_secret_protector(KeyLocation{dir2, true}, keeper2)->protect("x"));
  EXPECT_FALSE(std::filesystem::exists(key_file(dir2)));

  // A keeper that will not store: the key goes to the file, and the note is taken back.
  test::TempDir third;
  auto dir3 = third.path() / "melvo";
  auto keeper3 = std::make_shared<FakeKeeper>();
  keeper3->store_works_ = false;
  EXPECT_TRUE(round_trips(*make_system_secret_protector(KeyLocation{dir3, true}, keeper3)));
  EXPECT_TRUE(std::filesystem::exists(key_file(dir3)));
  EXPECT_FALSE(std::filesystem::exists(keeper_note(dir3)));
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
