/*
 * Runs a one-thread work loop fed by a detached reader thread: read_input() cuts the input into
 * lines and posts them, run() takes them in order, and handle_line() turns a line into an
 * Invocation whose reply writes the answer. Replies and emit() share write_line(). Separate
 * mutexes guard the queue with the exit state, the count of calls in flight, and the output. The
 * handlers are read without a lock, so set them before run().
 */
#include "platform/shell/headless/headless_shell.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "util/json_parse.h"
#include "util/text.h"

namespace melvo::platform {

using nlohmann::json;

std::string command_not_found(std::string_view name) {
  return "Command " + util::excerpt(name) + " not found";
}

HeadlessShell::HeadlessShell(int in_fd, std::FILE* out) : in_fd_(in_fd), out_(out) {}

int HeadlessShell::run() {
  std::thread reader([this] { read_input(); });
  reader.detach();  // it may sit in read() at exit; the process ends anyway
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return exiting_ || !queue_.empty(); });
    // Exit is looked at first, so functions still queued when exit() is called are dropped.
    if (exiting_) return exit_code_;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Run without the lock: fn may call post() or exit(), which take it.
    lock.unlock();
    fn();
    lock.lock();
  }
}

void HeadlessShell::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  cv_.notify_one();
}

void HeadlessShell::emit(std::string_view event, const json& payload) {
  nlohmann::ordered_json message;
  message["event"] = std::string(event);
  message["payload"] = payload;
  write_line(message);
}

void HeadlessShell::show_main_window() {
  if (on_show_) on_show_();
}

void HeadlessShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins; a later exit() changes nothing.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  cv_.notify_all();
}

void HeadlessShell::read_input() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "a\nb\nc" read, a and b are posted and c waits in pending for the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      post([this, line = std::move(line)] { handle_line(line); });
    }
    pending.erase(0, start);
  }
  // A last line without a newline still counts.
  if (!pending.empty()) post([this, line = std::move(pending)] { handle_line(line); });
  // Every line above is handled before this runs: the queue is in order.
  post([this] {
    // The wait has a thread of its own, since the loop must stay free to run posted work that may
    // answer the calls waited for.
    std::thread([this] {
      {
        std::unique_lock lock(calls_mutex_);
        // Bounded, so a command stuck on the network cannot keep the process alive forever.
        calls_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_in_flight_ == 0; });
      }
      post([this] {
        if (on_stdin_closed_) on_stdin_closed_();
        else exit(0);
      });
    }).detach();
  });
}

void HeadlessShell::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto parsed = util::parse_json_bounded(line);
  if (!parsed && parsed.error() == util::kJsonTooDeep) {
    write_line(
        json{{"id", nullptr}, {"ok", false}, {"error", "invalid request: " + parsed.error()}});
    return;
  }
  if (!parsed || !parsed->is_object()) {
    write_line(json{{"id", nullptr}, {"ok", false}, {"error", "invalid request: not a JSON object"}});
    return;
  }
  json& request = *parsed;
  json id = request.contains("id") ? request["id"] : json(nullptr);
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    write_line(json{{"id", id}, {"ok", false}, {"error", "invalid request: \"cmd\" must be a string"}});
    return;
  }
  json args = request.contains("args") ? request["args"] : json::object();
  {
    // Counted before the handler runs: a reply given inside invoke_ would otherwise take the count
    // below zero. Requests rejected above are not counted.
    std::lock_guard lock(calls_mutex_);
    ++calls_in_flight_;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Invocation call{
      cmd->get<std::string>(), std::move(args),
      [this, id, answered](Answer result) {
        if (answered->exchange(true)) return;  // answered once only
        nlohmann::ordered_json message;
        message["id"] = id;
        message["ok"] = result.has_value();
        if (result) message["value"] = std::move(*result);
        else message["error"] = result.error();
        write_line(message);
        finish_call();
      }};
  // Copied first, since the handler gets the call by reference and may move its name away.
  std::string name = call.name;
  if (!invoke_ || !invoke_(call)) call.reply(std::unexpected(command_not_found(name)));
}

void HeadlessShell::finish_call() {
  std::lock_guard lock(calls_mutex_);
  --calls_in_flight_;
  calls_cv_.notify_all();
}

void HeadlessShell::write_line(const nlohmann::ordered_json& message) {
  // Bytes that are not valid UTF-8 are replaced instead of making dump() throw; without
  // indentation the JSON stays on one line.
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  std::lock_guard lock(out_mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace melvo::platform
