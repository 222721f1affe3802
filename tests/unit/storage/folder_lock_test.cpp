/*
 * Checks that a folder lock has one holder at a time, is freed with its holder and refuses a
 * symbolic link.
 */
#include "storage/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace melvo::storage {
namespace {

TEST(FolderLock, OneHolderPerFolderAndOnlyAPlainFileOfOurs) {
  test::TempDir dir;
  {
    auto first = FolderLock::try_lock(dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->state(), FolderLock::State::ours);
    struct stat st {};
    ASSERT_EQ(::stat((dir / kFolderLockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A lock held elsewhere is a normal result with state taken, not an error, even within the
    // same process.
    auto second = FolderLock::try_lock(dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state(), FolderLock::State::taken);
  }
  auto again = FolderLock::try_lock(dir.path());  // released with its holder
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state(), FolderLock::State::ours);

  test::TempDir linked;
  test::TempDir elsewhere;
  // The link's target does not exist, so an open that followed the link would create it; the last
  // check rules that out.
  std::filesystem::create_symlink(elsewhere / "target", linked / kFolderLockName);
  EXPECT_FALSE(FolderLock::try_lock(linked.path()));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "target"));
}

}  // namespace
}  // namespace melvo::storage
