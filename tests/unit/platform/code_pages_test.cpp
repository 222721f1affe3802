// What the tray hands back: only library code that has not run since the last time.
#include "platform/shell/desktop/code_pages.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cp = melvo::platform::code_pages;

namespace {

// The executable mappings of `library` that `which` would hand back.
std::vector<std::string> code_of(cp::Which which, const std::string& library) {
  std::vector<std::string> found;
  cp::for_each_mapping(which, [&](const cp::Mapping& m) {
    if (m.path.find(library) != std::string::npos && m.perms[2] == 'x') found.push_back(m.path);
  });
  return found;
}

}  // namespace

TEST(CodePages, LibraryCodeThatRanSinceTheLastTimeStays) {
  // Two libraries off the playback path that nothing else in this test runs.
  void* lzma = dlopen("liblzma.so.5", RTLD_NOW);
  void* bz2 = dlopen("libbz2.so.1.0", RTLD_NOW);
  ASSERT_TRUE(lzma && bz2) << dlerror();
  auto version = reinterpret_cast<unsigned (*)()>(dlsym(lzma, "lzma_version_number"));
  ASSERT_NE(version, nullptr);
  ASSERT_FALSE(code_of(cp::Which::All, "liblzma").empty());
  ASSERT_FALSE(code_of(cp::Which::All, "libbz2").empty());

  ASSERT_TRUE(cp::forget_touched());
  EXPECT_NE(version(), 0u);  // a decoder running on a stream's thread, say
  EXPECT_TRUE(code_of(cp::Which::Untouched, "liblzma").empty());
  EXPECT_FALSE(code_of(cp::Which::Untouched, "libbz2").empty());

  // The playback path's own libraries are never offered, touched or not.
  EXPECT_TRUE(code_of(cp::Which::All, "libglib-2.0").empty());
  EXPECT_TRUE(code_of(cp::Which::All, "libc.so").empty());
  dlclose(bz2);
  dlclose(lzma);
}
