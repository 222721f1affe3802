#pragma once
// The rolling log of this test process, started in a folder of its own before the first test, so
// tests can read what was logged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "support/temp_dir.h"

namespace melvo::test {

class TestLogEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { log::start_log(dir_->path()); }
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

inline ::testing::Environment* const kTestLog =
    ::testing::AddGlobalTestEnvironment(new TestLogEnvironment);

inline std::string logged_text() {
  auto logs = log::logs_dir();
  if (!logs) return {};
  return read_file(*logs / "melvo.log");
}

}  // namespace melvo::test
