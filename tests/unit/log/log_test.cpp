/*
 * Drives RollingLog against real temporary folders and reads the files back. open() prepares a
 * logs folder under the given path, clears out older logs and returns null when it cannot use the
 * folder; write() then adds one line per entry to melvo.log, moving a full file to melvo.1.log
 * first. The files are read while the log is still open, so an entry has to be in the file once
 * write() returns.
 */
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

// Blank lines are kept in the result, so the line counts below also catch a stray newline.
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
  ASSERT_EQ(lines.size(), 3u);
  std::regex re(R"(\[(\d+)\] \[(INFO|WARN|ERROR)\] .*)");
  std::smatch m;
  // The match results point into lines[0], so that string has to stay unchanged while m is in use.
  ASSERT_TRUE(std::regex_match(lines[0], m, re));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // Five seconds of slack cover the time between the write and this reading of the clock.
  EXPECT_LE(std::abs(std::stoll(m[1]) - now), 5);
  EXPECT_TRUE(lines[0].ends_with("] [INFO] 一"));
  EXPECT_TRUE(lines[1].ends_with("] [WARN] two"));
  EXPECT_TRUE(lines[2].ends_with("] [ERROR] three\\nlines"));  // one entry, one line
  struct stat st{};
  ASSERT_EQ(::stat((dir / "logs/melvo.log").c_str(), &st), 0);
  // The mask leaves only the permission bits: the owner may read and write, nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RollingLog, RotatesAtExactlyTheLimit) {
  // The size is judged before the new line is added. At one byte under the limit the entry is
  // still appended, although the file then passes it; at the limit the file is moved first.
  for (std::uintmax_t size : {kRotateBytes - 1, kRotateBytes}) {
    test::TempDir dir;
    auto log = RollingLog::open(dir.path());
    // These files are put in place after open(), so write() has to go by the size on disk, not by
    // a count kept since opening.
    test::write_file(dir / "logs/melvo.1.log", "old rotated\n");
    test::write_file(dir / "logs/melvo.log", std::string(size, 'x'));
    log->write(Level::info, "next");
    if (size < kRotateBytes) {
      auto text = test::read_file(dir / "logs/melvo.log");
      EXPECT_EQ(text.find_first_not_of('x'), size);  // appended, not rotated
      EXPECT_TRUE(text.ends_with("] [INFO] next\n"));
      EXPECT_EQ(test::read_file(dir / "logs/melvo.1.log"), "old rotated\n");
    } else {
      // The exact size shows that the earlier melvo.1.log was replaced, not added to.
      EXPECT_EQ(std::filesystem::file_size(dir / "logs/melvo.1.log"), kRotateBytes);
      auto lines = lines_of(dir / "logs/melvo.log");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("] [INFO] next"));
    }
  }
}

// Links and files must be in place before open(), which does the cleaning. melvo.3.log has a name
// that would be removed, but as a link it stays, and so does the file it points to.
TEST(RollingLog, CleanUpRemovesOnlyOlderLogsOfOursAndNeverFollowsLinks) {
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(dir / "logs/melvo.log", "a\n");
  test::write_file(dir / "logs/melvo.1.log", "b\n");
  test::write_file(dir / "logs/melvo.2.log", "c\n");
  test::write_file(dir / "logs/melvo-2023.log", "c\n");
  // A folder chosen by hand may hold a `logs` of the user's own.
  test::write_file(dir / "logs/server-2024.log", "d\n");
  test::write_file(dir / "logs/notes.txt", "d\n");
  test::write_file(dir / "logs/sub/keep.txt", "e\n");
  test::write_file(outside / "victim.txt", "f\n");
  test::write_file(outside / "melvo.9.log", "f\n");
  std::filesystem::create_symlink(outside.path(), dir / "logs/link-to-dir");
  std::filesystem::create_symlink(outside / "melvo.9.log", dir / "logs/melvo.3.log");
  auto log = RollingLog::open(dir.path());
  ASSERT_TRUE(log);
  for (const char* kept :
       {"melvo.log", "melvo.1.log", "server-2024.log", "notes.txt", "sub/keep.txt"})
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / kept)) << kept;
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/melvo.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/melvo-2023.log"));
  // is_symlink looks at the link itself, where exists() would follow it to its target.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "logs/link-to-dir"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "logs/melvo.3.log"));
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "f\n");
  EXPECT_EQ(test::read_file(outside / "melvo.9.log"), "f\n");
}

TEST(RollingLog, ALinkedLogsFolderIsNeitherCleanedNorChangedNorWritten) {
  test::TempDir dir;
  test::TempDir outside;
  // A known mode is set first, so that any tightening of permissions through the link would show
  // in the check at the end.
  ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
  test::write_file(outside / "melvo.2.log", "someone else's\n");
  test::write_file(outside / "notes.txt", "n\n");
  std::filesystem::create_symlink(outside.path(), dir / "logs");
  EXPECT_EQ(RollingLog::open(dir.path()), nullptr);
  EXPECT_EQ(test::read_file(outside / "melvo.2.log"), "someone else's\n");
  EXPECT_EQ(test::read_file(outside / "notes.txt"), "n\n");
  EXPECT_FALSE(std::filesystem::exists(outside / "melvo.log"));
  struct stat st {};
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(RollingLog, ValuesCannotForgeLinesOrPassTheLineCap) {
  test::TempDir dir;
  auto log = RollingLog::open(dir.path());
  ASSERT_TRUE(log);
  // Control characters must come out as visible escapes, so the forged entry stays inside its own
  // line. In the literal, the space after \x7f ends the escape; an "e" directly behind it would be
  // read as another hex digit.
  log->write(Level::info, "track \n[1700000000] [ERROR] forged\r\x01\x7f end");
  log->write(Level::info, "name " + std::string(10'000'000, 'n'));
  log->write(Level::warn, "bad \xFF utf-8");
  auto lines = lines_of(dir / "logs/melvo.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("] [INFO] track \\n[1700000000] [ERROR] forged\\r\\x01\\x7f end"))
      << lines[0];
  // The 40 bytes leave room for what surrounds the message: "[1700000000] [INFO] " takes 20 and
  // the closing "…" takes 3 in UTF-8.
  EXPECT_LE(lines[1].size(), kMaxMessageBytes + 40);
  EXPECT_TRUE(lines[1].ends_with("nnn…"));
  EXPECT_TRUE(lines[2].ends_with("] [WARN] bad \uFFFD utf-8"));
}

TEST(RollingLog, ConcurrentWritersProduceWholeLines) {
  test::TempDir dir;
  auto log = RollingLog::open(dir.path());
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it; log is shared by reference and
  // outlives the threads, which are joined below.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->write(Level::info, "thread " + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(dir / "logs/melvo.log");
  ASSERT_EQ(lines.size(), 1600u);
  // The back-reference asks for one letter and 299 repeats of it, the full 300 that a thread
  // writes. Text from two threads mixed in one line would break the run, and the count of 8 × 200
  // = 1600 catches lost or split lines.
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
