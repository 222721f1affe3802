#include "log/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace melvo::log {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::istringstream in(test::read_file(p));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RollingLog, LineFormatIsSecondsLevelMessage) {
  test::TempDir dir;
  auto log = RollingLog::open(dir.path());
  ASSERT_TRUE(log);
  log->write(Level::info, "一");
  log->write(Level::warn, "two");
  log->write(Level::error, "three\nlines");
  auto lines = lines_of(dir / "logs/melvo.log");
  ASSERT_EQ(lines.size(), 4u);
  std::regex re(R"(\[(\d+)\] \[(INFO|WARN|ERROR)\] .*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(std::stoll(m[1]) - now), 5);
  EXPECT_TRUE(lines[0].ends_with("] [INFO] 一"));
  EXPECT_TRUE(lines[1].ends_with("] [WARN] two"));
  EXPECT_TRUE(lines[2].ends_with("] [ERROR] three"));
  EXPECT_EQ(lines[3], "lines");  // written as given
  struct stat st{};
  ASSERT_EQ(::stat((dir / "logs/melvo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RollingLog, RotatesAtExactlyTheLimit) {
  for (std::uintmax_t size : {kRotateBytes - 1, kRotateBytes}) {
    test::TempDir dir;
    auto log = RollingLog::open(dir.path());
    test::write_file(dir / "logs/melvo.1.log", "old rotated\n");
    test::write_file(dir / "logs/melvo.log", std::string(size, 'x'));
    log->write(Level::info, "next");
    if (size < kRotateBytes) {
      auto text = test::read_file(dir / "logs/melvo.log");
      EXPECT_EQ(text.find_first_not_of('x'), size);  // appended, not rotated
      EXPECT_TRUE(text.ends_with("] [INFO] next\n"));
      EXPECT_EQ(test::read_file(dir / "logs/melvo.1.log"), "old rotated\n");
    } else {
      EXPECT_EQ(std::filesystem::file_size(dir / "logs/melvo.1.log"), kRotateBytes);
      auto lines = lines_of(dir / "logs/melvo.log");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("] [INFO] next"));
    }
  }
}

TEST(RollingLog, CleanUpKeepsTheTwoFilesAndSubFoldersAndNeverFollowsLinks) {
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(dir / "logs/melvo.log", "a\n");
  test::write_file(dir / "logs/melvo.1.log", "b\n");
  test::write_file(dir / "logs/melvo.2.log", "c\n");
  test::write_file(dir / "logs/tmp.txt", "d\n");
  test::write_file(dir / "logs/sub/keep.txt", "e\n");
  test::write_file(outside / "victim.txt", "f\n");
  std::filesystem::create_symlink(outside.path(), dir / "logs/link-to-dir");
  std::filesystem::create_symlink(outside / "victim.txt", dir / "logs/link-to-file");
  auto log = RollingLog::open(dir.path());
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/melvo.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/melvo.1.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/melvo.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/tmp.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/sub/keep.txt"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "logs/link-to-dir"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "logs/link-to-file"));
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "f\n");
}

TEST(RollingLog, ConcurrentWritersProduceWholeLines) {
  test::TempDir dir;
  auto log = RollingLog::open(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->write(Level::info, "thread " + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(dir / "logs/melvo.log");
  ASSERT_EQ(lines.size(), 1600u);
  std::regex re(R"(\[\d+\] \[INFO\] thread (\d) ([a-h])\2{299})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, re)) << line.substr(0, 80);
}

TEST(RollingLog, OffWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  EXPECT_EQ(RollingLog::open(dir / "file"), nullptr);  // logs would have to live under a file
}

}  // namespace
}  // namespace melvo::log
