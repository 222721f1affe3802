// The host's private link to its window and menu processes: what a line carries (wire.h) and the
// socket that carries it (line_channel.h), with both ends in this process or a forked child.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shell/window_link/line_channel.h"
#include "platform/shell/window_link/wire.h"

namespace melvo::platform::window_link {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(WindowLinkWire, RecordsComeBackAsTheyWent) {
  WindowSpec spec;
  spec.title = "澄籁 Melvo";
  spec.width = 1020;
  spec.height = 690;
  spec.min_width = 780;
  spec.min_height = 540;
  spec.origin = "melvo://app";
  spec.content_security_policy = "default-src 'self'";
  spec.light_backdrop = {0.25, 0.5, 1};
  spec.test_hooks = true;
  auto line = encode(to_json(spec));
  auto back = window_spec(*decode(line));
  EXPECT_EQ(back.title, spec.title);
  EXPECT_EQ(back.min_height, 540);
  EXPECT_EQ(back.content_security_policy, spec.content_security_policy);
  EXPECT_EQ(back.light_backdrop.g, 0.5);
  EXPECT_TRUE(back.test_hooks);
  EXPECT_FALSE(back.decorations);

  WindowState state{
      true, false, true, true, -20, 40, 1020, 690, {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}}};
  EXPECT_EQ(window_state(json::parse(encode(to_json(state)))), state);
  EXPECT_EQ(window_state(json("not a state")), WindowState{});

  tray_menu::TrayMenuRequest request{"loop", "歌名", std::nullopt, true, true};
  json menu = *decode(encode(menu_message(request, {600, 800})));
  auto got = menu_request(menu);
  EXPECT_EQ(got.mode, "loop");
  EXPECT_EQ(got.title, "歌名");
  EXPECT_FALSE(got.artist.has_value());
  EXPECT_TRUE(got.dark && got.is_playing);
  EXPECT_EQ(menu_anchor(menu).x, 600);
  EXPECT_EQ(menu_anchor(menu).y, 800);
}

TEST(WindowLinkWire, OnlyObjectsWithAKindAreMessages) {
  const char* refused[] = {"", "[]", "{}", R"({"t":1})", "not json", R"("t")"};
  for (const char* line : refused) EXPECT_FALSE(decode(line).has_value()) << line;
  std::string deep(600, '[');
  EXPECT_FALSE(decode(R"({"t":"x","v":)" + deep).has_value());
  EXPECT_TRUE(decode(R"({"t":"state"})").has_value());
  // Invalid UTF-8 in a text is replaced, never thrown on.
  EXPECT_NO_THROW(encode(json{{"t", "x"}, {"v", std::string("\xff\xfe")}}));
}

TEST(WindowLinkWire, FileNamesTravelAsHexBytes) {
  std::string name = "/tmp/d\xe9j\xe0 vu/\n\x01";
  EXPECT_EQ(from_hex(to_hex(name)), name);
  EXPECT_EQ(to_hex("A/"), "412f");
  for (const char* bad : {"4", "4g", "4F", "zz"}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
}

// Runs the default main loop until `done` or the bound.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

TEST(WindowLinkChannel, LinesArriveWholeAndInOrderBothWays) {
  int fds[2];
  ASSERT_TRUE(make_socket_pair(fds));
  LineChannel host(fds[0]), helper(fds[1]);
  // Sent before either side started: kept until then.
  host.send("first");
  std::string big(300 * 1024, 'x');  // more than the socket takes at once
  host.send(big);
  EXPECT_EQ(helper.read_line(2s), "first");
  std::vector<std::string> got, back;
  helper.start([&](std::string line) { got.push_back(std::move(line)); }, [] {});
  host.start([&](std::string line) { back.push_back(std::move(line)); }, [] {});
  host.send("third");
  helper.send("answer");
  ASSERT_TRUE(spin_until([&] { return got.size() == 2 && back.size() == 1; }));
  EXPECT_EQ(got[0].size(), big.size());
  EXPECT_EQ(got[1], "third");
  EXPECT_EQ(back[0], "answer");
}

TEST(WindowLinkChannel, TheOtherEndClosingIsReportedOnce) {
  int fds[2];
  ASSERT_TRUE(make_socket_pair(fds));
  LineChannel host(fds[0]);
  auto helper = std::make_unique<LineChannel>(fds[1]);
  int closed = 0;
  std::vector<std::string> got;
  host.start([&](std::string line) { got.push_back(line); }, [&] { ++closed; });
  helper->send("last words");
  helper->flush(1s);
  helper.reset();
  ASSERT_TRUE(spin_until([&] { return closed == 1; }));
  EXPECT_EQ(got, std::vector<std::string>{"last words"});
  host.send("to nobody");  // dropped, no second report
  spin_until([] { return false; }, 100ms);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(host.is_open());
}

TEST(WindowLinkChannel, OnlyTheExpectedProcessMayWrite) {
  int fds[2];
  ASSERT_TRUE(make_socket_pair(fds));
  LineChannel host(fds[0]);
  // A child that is not the one the host expects writes to the host's end.
  pid_t child = ::fork();
  if (child == 0) {
    const char line[] = "{\"t\":\"invoke\"}\n";
    (void)!::write(fds[1], line, sizeof line - 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  host.expect_peer(child + 100000);
  int closed = 0;
  std::vector<std::string> got;
  host.start([&](std::string line) { got.push_back(line); }, [&] { ++closed; });
  ASSERT_TRUE(spin_until([&] { return closed == 1; }));
  EXPECT_TRUE(got.empty());
  ::waitpid(child, nullptr, 0);
}

TEST(WindowLinkChannel, AHelperAcceptsOnlyItsParentsSocket) {
  // Not a socket at all.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_TRUE(check_parent_socket(pipe_fds[0]).has_value());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // A pair made by this process: its other end leads here, not to our parent.
  int fds[2];
  ASSERT_TRUE(make_socket_pair(fds));
  EXPECT_TRUE(check_parent_socket(fds[1]).has_value());
  // A child given the end of a pair its parent made accepts it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(check_parent_socket(fds[1]).has_value() ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace melvo::platform::window_link
