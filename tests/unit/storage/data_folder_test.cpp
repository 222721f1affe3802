/*
 * Checks how the data folder is chosen: first a default taken from environment variables, then an
 * optional redirect read from storage_path.txt inside that default. Most tests point APPDATA at a
 * temporary folder, which makes its Melvo subfolder the default. Environment and working directory
 * belong to the whole process, so guard objects put them back when a test ends, and these tests
 * must not run side by side on threads of one process.
 */
#include "storage/data_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "support/temp_dir.h"

namespace melvo::storage {
namespace {

// Sets environment variables for one test and puts them back after it.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first change of a name saves the old value. APPDATA is set three times in one test,
    // and a later save would record the test's own value as the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because setenv may invalidate the pointer from getenv. An empty
      // optional records that the variable was not set, which differs from set but empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class CwdGuard {
 public:
  // The old directory is stored in the initializer list, before the body switches to the new one.
  explicit CwdGuard(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~CwdGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(DataFolder, DefaultFollowsThePlatformRule) {
  // Declared before the guards so that it is destroyed last, after the working directory has moved
  // out of it.
  test::TempDir dir;
  EnvGuard env;
  CwdGuard cwd(dir.path());
  // The steps walk down the order of precedence: APPDATA, then an absolute XDG_DATA_HOME, then
  // HOME, then a folder under the working directory. Each source is removed or made unusable
  // before the next is checked.
  env.set("APPDATA", (dir / "roaming").string());
  EXPECT_EQ(default_data_dir(), dir / "roaming" / "Melvo");
  env.set("APPDATA", "");  // present but empty: relative Melvo under the working directory
  EXPECT_EQ(default_data_dir(), std::filesystem::path("Melvo"));
  env.set("APPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", (dir / "xdg").string());
  EXPECT_EQ(default_data_dir(), dir / "xdg" / "Melvo");
  env.set("XDG_DATA_HOME", "relative/ignored");
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(default_data_dir(), dir / "home" / ".local/share/Melvo");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(default_data_dir(), std::filesystem::current_path() / ".melvo_data");
}

// Surrounding white space is trimmed, including the full-width space U+3000, so "  @/music/data
// \\r\\n" leads to music/data in the temporary folder. The UTF-16 row gives its length of 6
// because the embedded zero bytes would otherwise end the string early.
TEST(DataFolder, RedirectFileCases) {
  const struct {
    const char* name;
    std::string content;  // "@" stands for the temporary folder
    bool redirected;
  } cases[] = {
      {"blanks and CRLF around the path", "  @/music/data \r\n", true},
      {"only white space", " \t\r\n\u3000", false},
      {"empty", "", false},
      {"names an existing file", "@/plainfile", false},
      {"UTF-16 text", std::string("\xFF\xFE/\0t\0", 6), false},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps a directory created by one case from affecting the next.
    test::TempDir dir;
    EnvGuard env;
    env.set("APPDATA", dir.path().string());
    test::write_file(dir / "plainfile", "x");
    std::string content = c.content;
    if (auto at = content.find('@'); at != std::string::npos) content.replace(at, 1, dir.path().string());
    test::write_file(dir / "Melvo/storage_path.txt", content);
    auto resolved = resolve_storage_dir();
    if (c.redirected) {
      EXPECT_EQ(resolved, dir / "music/data") << c.name;
      EXPECT_TRUE(std::filesystem::is_directory(resolved)) << c.name;
      struct stat st{};
      ::stat(resolved.c_str(), &st);
      // The redirect target did not exist before, so these are the permissions it was created
      // with: owner only.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    } else {
      EXPECT_EQ(resolved, dir / "Melvo") << c.name;
    }
    EXPECT_EQ(test::read_file(dir / "Melvo/storage_path.txt"), content) << c.name << ": left unchanged";
  }
}

TEST(DataFolder, ARelativeOrByteOrderMarkedRedirectIsReadAgainstTheDefaultFolder) {
  test::TempDir dir;
  EnvGuard env;
  env.set("APPDATA", dir.path().string());
  test::TempDir elsewhere;
  CwdGuard cwd(elsewhere.path());  // the working folder plays no part
  // The byte order mark, the blank and the line end are all dropped, which leaves "rel/data" to be
  // joined to the Melvo folder.
  test::write_file(dir / "Melvo/storage_path.txt", "\xEF\xBB\xBF rel/data\n");
  auto choice = choose_storage_dir();
  EXPECT_EQ(choice.dir, dir / "Melvo/rel/data");
  EXPECT_FALSE(choice.warning);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Melvo/rel/data"));
  // Shows that nothing was created relative to the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(DataFolder, AnUnusableRedirectFallsBackWithOneWarningNamingIt) {
  test::TempDir dir;
  EnvGuard env;
  env.set("APPDATA", dir.path().string());
  // The mode is set by a separate chmod because the umask limits what directory creation grants.
  std::filesystem::create_directories(dir / "world");
  ::chmod((dir / "world").c_str(), 0777);
  std::filesystem::create_directories(dir / "theirs");
  ::chown((dir / "theirs").c_str(), ::getuid() + 1, ::getgid());
  // Mode 0500 lets the owner list and enter the folder but not write to it.
  std::filesystem::create_directories(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0500);
  test::write_file(dir / "plainfile", "x");
  const struct {
    std::string target;
    std::string why;
  } cases[] = {
      {(dir / "world").string(), "其他用户可以写入该文件夹"},
      {(dir / "theirs").string(), "该文件夹不属于当前用户"},
      {(dir / "plainfile").string(), "Not a directory"},
      // Root may write anywhere: the closed folder only counts for other users.
      {(dir / "closed").string(), ::getuid() == 0 ? "" : "当前用户无法写入该文件夹"},
      {std::string("\xFF\xFE/"), "storage_path.txt 不是有效的 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "Melvo/storage_path.txt", c.target);
    auto choice = choose_storage_dir();
    // An empty reason marks the row that does not apply to root; the call above still runs, but
    // its result is not checked.
    if (c.why.empty()) continue;
    EXPECT_EQ(choice.dir, dir / "Melvo") << c.target;
    ASSERT_TRUE(choice.warning) << c.target;
    // The warning has to end with the specific reason, and the next check looks for the general
    // phrase before it.
    EXPECT_TRUE(choice.warning->ends_with(": " + c.why)) << *choice.warning;
    EXPECT_NE(choice.warning->find("数据目录重定向不可用"), std::string::npos);
    EXPECT_EQ(test::read_file(dir / "Melvo/storage_path.txt"), c.target) << "left for the user";
  }
}

}  // namespace
}  // namespace melvo::storage
