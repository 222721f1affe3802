// The folder the window loads its web process extension from: WebKit runs every module there in
// the web process, so a folder or file someone else could have written is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/shell/web_extension/folder.h"
#include "support/temp_dir.h"

namespace melvo::platform::web_extension {
namespace {

namespace fs = std::filesystem;

TEST(WebExtensionsFolder, OnlyAFolderNobodyElseCanWriteIsLoaded) {
  const struct {
    const char* what;
    void (*make)(const fs::path& folder);
    bool loaded;
  } cases[] = {
      {"our folder with our module", [](const fs::path&) {}, true},
      {"an empty folder of ours",
       [](const fs::path& f) { fs::remove(f / "melvo_web_extension.so"); }, true},
      {"a folder the group may write", [](const fs::path& f) { ::chmod(f.c_str(), 0775); }, false},
      {"a folder anyone may write", [](const fs::path& f) { ::chmod(f.c_str(), 01777); }, false},
      {"a module anyone may write",
       [](const fs::path& f) { ::chmod((f / "melvo_web_extension.so").c_str(), 0646); }, false},
      {"a link to a module elsewhere",
       [](const fs::path& f) { fs::create_symlink("/tmp/x.so", f / "other.so"); }, false},
      {"a folder inside it", [](const fs::path& f) { fs::create_directory(f / "more"); }, false},
      {"a link in place of the folder",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".real");
         fs::create_directory_symlink(f.string() + ".real", f);
       },
       false},
      {"no folder", [](const fs::path& f) { fs::remove_all(f); }, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path folder = dir.path() / "web-extensions";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    std::ofstream(folder / "melvo_web_extension.so") << "module";
    ::chmod((folder / "melvo_web_extension.so").c_str(), 0755);
    c.make(folder);
    EXPECT_EQ(only_ours(folder), c.loaded) << c.what;
  }
}

TEST(WebExtensionsFolder, AFolderOwnedBySomeoneElseIsRefused) {
  test::TempDir dir;
  fs::path folder = dir.path() / "web-extensions";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  // Only root can hand a folder to someone else; root's own folders count as ours.
  if (::chown(folder.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "needs root to chown";
  EXPECT_FALSE(only_ours(folder));
}

}  // namespace
}  // namespace melvo::platform::web_extension
