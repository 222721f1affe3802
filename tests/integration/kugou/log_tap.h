#pragma once
// Reads what the rolling log got since the tap was made. The log is process-wide: the first tap
// turns it on in a temporary data folder that lives until the test program ends.
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace melvo::test {

class LogTap {
 public:
  LogTap() : offset_(contents().size()) {}

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = contents().substr(offset_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  std::vector<std::string> warn_lines() const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.find("] [WARN] ") != std::string::npos) out.push_back(line);
    return out;
  }

  std::string text() const { return contents().substr(offset_); }

 private:
  static std::string contents() {
    static TempDir dir;
    static bool started = (log::start_log(dir.path()), true);
    (void)started;
    return read_file(dir.path() / "logs" / "melvo.log");
  }

  std::size_t offset_;
};

}  // namespace melvo::test
