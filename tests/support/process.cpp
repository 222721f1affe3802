/*
 * Starts a child with its standard input and output on pipes and keeps the parent's ends, while
 * standard error stays that of the test. Text goes in through write; output is gathered in a
 * buffer from which read_line cuts one line at a time. wait reaps the child once and remembers the
 * result, which the destructor uses to decide whether there is still something to kill. call_host
 * builds a request and answer exchange on top, with one JSON value per line.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace melvo::test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec drops the child's spare pipe ends, while the dup2 copies stay open. Otherwise
  // the child would hold the write end of its own input and never see it end after close_stdin.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, so that list must be complete first: growing it later
  // could move the texts.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // All allocation is done before the fork. A test may have other threads, and the child may then
  // only make async-signal-safe calls until exec. A program that cannot be started shows up as
  // exit code 127 in wait.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

Process::~Process() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  // A child that wait has reaped is left alone, since its process id may belong to another process
  // by now. Otherwise the kill is followed by a waitpid so that no zombie remains.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::write(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // A pipe may take only part of the text, so the loop goes on from where the last write stopped.
  while (left > 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to child failed");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // The -1 keeps the destructor from closing the descriptor twice. A later write throws.
  in_fd_ = -1;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the time is checked, so a line already received is returned
    // even with a zero timeout.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_fd_);
      // The next turn finds no newline and returns nothing. An unfinished last line stays in the
      // buffer and is not handed out.
      out_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // waitpid can report a child's end only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string built_program(const std::string& relative) {
  const char* dir = std::getenv("MELVO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

nlohmann::json call_host(Process& host, int id, const std::string& cmd, const nlohmann::json& args,
                         std::vector<nlohmann::json>* others, std::chrono::milliseconds timeout) {
  nlohmann::json request{{"id", id}, {"cmd", cmd}, {"args", args}};
  host.write(request.dump() + "\n");
  // One deadline covers the whole exchange, so a steady stream of events cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no answer to " + cmd);
    auto line = host.read_line(left);
    if (!line) throw std::runtime_error("no answer to " + cmd);
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which fails
    // the object test and is treated like any other unrelated message.
    auto msg = nlohmann::json::parse(*line, nullptr, false);
    if (msg.is_object() && msg.contains("id") && msg["id"] == id) return msg;
    if (others) others->push_back(msg);
  }
}

}  // namespace melvo::test
