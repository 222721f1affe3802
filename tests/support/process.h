#pragma once
// Runs a program of ours as a child process with piped standard input and output, for tests that
// go through the same door a user or the page would.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace melvo::test {

class Process {
 public:
  // `env` adds to or replaces variables of the test's own environment; a value of nullopt unsets it.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();  // kills the child if it still runs

  void write(const std::string& text);
  void close_stdin();
  // Next line of standard output, or nothing when the timeout passes or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to end; its exit code (128 + signal when killed), or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Path of a program built by this tree (MELVO_BUILD_DIR is set by CTest).
std::string built_program(const std::string& relative);

// Sends one call to a headless host and waits for the answer with the same id; events and other
// answers met on the way are kept in `others` when given.
nlohmann::json call_host(Process& host, int id, const std::string& cmd, const nlohmann::json& args,
                         std::vector<nlohmann::json>* others = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace melvo::test
