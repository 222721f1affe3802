// The real program with its real window, on an X display (Xvfb in the test run): what a user sees
// of the window, seen from outside through Xlib, and what the page can and cannot do, driven
// through the shell's test hooks (MELVO_TEST_HOOKS=1, stdin/stdout). The database is a real file in
// a temporary APPDATA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include "e2e/window/program.h"

namespace melvo {
namespace {

using namespace e2e;

// A cover picture, as the service's covers come from http and https addresses.
constexpr const char* kCover = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";

// The sources of one directive of a policy.
std::string directive(const std::string& policy, const std::string& name) {
  std::istringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    auto start = part.find_first_not_of(' ');
    if (start != std::string::npos && part.compare(start, name.size() + 1, name + " ") == 0)
      return part.substr(start + name.size() + 1);
  }
  return "(none)";
}

bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ASSERT_TRUE(x_.ok()) << "cannot open the X display";
  }
  void TearDown() override {
    if (!manager_) return;
    manager_.reset();
    x_.forget_window_manager();
  }
  std::optional<XWindowInfo> main_window() {
    auto found = x_.windows_titled(kTitle);
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }
  // Moving and minimising a window are the window manager's work: this display's own, or an
  // openbox of the test's. False when there is none.
  bool window_manager() {
    if (x_.window_manager_runs()) return true;
    const char* openbox = "/usr/bin/openbox";
    if (!std::filesystem::exists(openbox)) return false;
    manager_ = std::make_unique<test::Process>(openbox, std::vector<std::string>{"--sm-disable"});
    bool runs = eventually([&] { return x_.window_manager_runs(); });
    EXPECT_TRUE(runs) << "openbox did not start";
    return runs;
  }
  XDisplay x_;
  std::unique_ptr<test::Process> manager_;
};

TEST_F(WindowTest, OpensThePageFromItsOwnSchemeUnderItsPolicy) {
  User user;
  Program program(user.env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  // The start-up registered the device with the loopback fake, not with the real service.
  EXPECT_TRUE(eventually([&] { return user.setting("dfid") == std::string(test::kFakeDfid); }));

  // The window, as the X server has it.
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  EXPECT_EQ(window->width, 1020);
  EXPECT_EQ(window->height, 690);
  EXPECT_EQ(window->min_width, 780);
  EXPECT_EQ(window->min_height, 540);
  // A drag to a smaller size stops at the minimum.
  program.call("resize", {{"width", 500}, {"height", 300}});
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->width == 780 && w->height == 540;
  }));
  program.call("resize", {{"width", 1020}, {"height", 690}});

  // Without a GPU the window's process draws with cairo alone and loads no GL driver (Mesa's
  // emulation brings LLVM with it, about 10 MiB); WebKit's web process still needs one.
  if (!has_render_node()) {
    auto pid = program.helper_pid("melvo-window");
    ASSERT_TRUE(pid.has_value());
    std::string maps = test::read_file("/proc/" + std::to_string(*pid) + "/maps");
    for (const char* library : {"_dri.so", "libLLVM"})
      EXPECT_FALSE(maps.contains(library)) << "melvo-window maps " << library;
  }

  // The page and the bridge.
  EXPECT_EQ(program.eval("return location.href"), "melvo://app/");
  EXPECT_EQ(program.eval("return document.title"), kTitle);
  EXPECT_EQ(program.eval("return Object.keys(window.__MELVO_HOST__)"),
            json({"invoke", "listen", "minimize", "maximize", "unmaximize", "isMaximized",
                  "startDragging", "toggleMaximize", "show"}));
  json settings = program.eval("return await window.__MELVO_HOST__.invoke('get_app_settings')");
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  EXPECT_EQ(settings.size(), 5u);
  EXPECT_EQ(settings["theme"], "light");
  EXPECT_EQ(settings["close_behavior"], "tray");
  EXPECT_EQ(settings["selected_device_id"], "");
  EXPECT_EQ(settings["storage_dir"], (user.appdata.path() / "Melvo").string());
  EXPECT_EQ(settings["shortcuts"]["toggle_window"], "Ctrl+Alt+M");
  // Failures reach the page as the host's text, a plain string.
  EXPECT_EQ(program.eval("try { await window.__MELVO_HOST__.invoke('x'); return 'resolved' } "
                         "catch (e) { return [typeof e, e] }"),
            json({"string", "Command x not found"}));
  EXPECT_EQ(
      program.eval(
          "try { await window.__MELVO_HOST__.invoke('set_close_behavior', {}); return 'resolved' } "
          "catch (e) { return e }"),
      "invalid args `behavior` for command `set_close_behavior`: command set_close_behavior "
      "missing "
      "required key behavior");
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.isMaximized()"), false);
  // Events reach a listener as values; unlisten stops them.
  EXPECT_EQ(program.eval("const got = []; const off = await "
                         "window.__MELVO_HOST__.listen('player-toast', p => got.push(p));"
                         "off(); return typeof off"),
            "function");

  // The window's dark variant follows the stored theme; the page's colour scheme does not (it
  // follows the desktop). With no compositor the backdrop is opaque, in the theme's colour.
  auto repaint = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));";
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.invoke('set_theme', {theme: 'dark'})"),
            nullptr);
  EXPECT_TRUE(
      eventually([&] { return x_.text_property(window->id, "_GTK_THEME_VARIANT") == "dark"; }));
  EXPECT_TRUE(eventually([&] { return x_.pixel(window->id, 0, 0) == 0x1e2024ul; }))
      << std::hex << x_.pixel(window->id, 0, 0).value_or(0);
  EXPECT_EQ(program.eval(std::string(repaint) +
                         "return matchMedia('(prefers-color-scheme: dark)').matches"),
            false);
  EXPECT_EQ(program.eval("return await window.__MELVO_HOST__.invoke('set_theme', {theme: 'system', "
                         "resolvedDark: false})"),
            nullptr);
  EXPECT_TRUE(
      eventually([&] { return x_.text_property(window->id, "_GTK_THEME_VARIANT") == "light"; }));
  EXPECT_TRUE(eventually([&] { return x_.pixel(window->id, 0, 0) == 0xf4f6f9ul; }))
      << std::hex << x_.pixel(window->id, 0, 0).value_or(0);

  // The folder picker opens on the desktop while the command waits; closing it answers null.
  program.eval(
      "window.pickedFolder = window.__MELVO_HOST__.invoke('pick_storage_folder'); return 1");
  std::vector<XWindowInfo> dialogs;
  ASSERT_TRUE(eventually([&] { return !(dialogs = x_.windows_not_titled(kTitle)).empty(); }));
  x_.send_close(dialogs.front().id);
  EXPECT_EQ(program.eval("return await window.pickedFolder"), nullptr);
  EXPECT_TRUE(eventually([&] { return x_.windows_not_titled(kTitle).empty(); }));

  // Assets come from the table only, with the policy as a header.
  json fetched = program.eval(
      "const a = await fetch('/index.html'); const b = await fetch('/etc/passwd');"
      "return [a.status, a.headers.get('content-security-policy'), b.status]");
  EXPECT_EQ(fetched[0], 200);
  std::string csp = fetched[1];
  EXPECT_EQ(directive(csp, "script-src"), "'self'");
  EXPECT_EQ(directive(csp, "default-src"), "'self'");
  EXPECT_EQ(csp.find("ipc:"), std::string::npos);
  EXPECT_EQ(csp.find("asset:"), std::string::npos);
  for (const char* none : {"base-uri", "form-action", "frame-src"})
    EXPECT_EQ(directive(csp, none), "'none'") << none;
  EXPECT_EQ(fetched[2], 404);

  // A frame of the page's own origin sees neither the bridge nor answers: the message handler is
  // offered to it by WebKit, but its messages lack the main frame's token.
  json framed = program.eval(
      "const f = document.createElement('iframe'); document.body.append(f);"
      "const w = f.contentWindow; const seen = { bridge: typeof w.__MELVO_HOST__ };"
      "const channel = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.melvo;"
      "seen.channel = !!channel;"
      "if (channel) {"
      "  try {"
      "    seen.answer = await channel.postMessage("
      "        JSON.stringify({kind: 'invoke', cmd: 'get_storage_dir', args: {}}));"
      "  } catch (e) { seen.refused = true; }"
      "}"
      "f.remove(); return seen;");
  EXPECT_EQ(framed["bridge"], "undefined");
  EXPECT_FALSE(framed.contains("answer")) << framed.dump();
  EXPECT_EQ(framed.value("refused", false), framed["channel"].get<bool>()) << framed.dump();
  // The main frame's bridge still answers.
  EXPECT_TRUE(program.eval("return typeof (await window.__MELVO_HOST__.invoke('get_storage_dir'))")
                  .is_string());

  // The policy: no script from another origin, covers from any http or https address.
  httplib::Server covers;
  covers.set_tcp_nodelay(true);
  covers.Get("/cover.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kCover, "image/svg+xml");
  });
  int port = covers.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { covers.listen_after_bind(); });
  json policy = program.eval(
      "const violations = [];"
      "document.addEventListener('securitypolicyviolation', e => "
      "violations.push(e.violatedDirective));"
      "const load = (el) => new Promise(r => { el.onload = () => r('loaded'); el.onerror = () => "
      "r('failed');"
      "  document.body.append(el); });"
      "const script = document.createElement('script'); script.src = 'https://127.0.0.1:2/x.js';"
      "const s = await load(script);"
      "const https = new Image(); https.src = 'https://127.0.0.1:2/cover.png'; await load(https);"
      "const http = new Image(); http.src = 'http://127.0.0.1:" +
      std::to_string(port) +
      "/cover.png';"
      "const h = await load(http);"
      "await new Promise(r => setTimeout(r, 200));"
      "return { script: s, http: h, width: http.naturalWidth, violations };");
  covers.stop();
  serving.join();
  EXPECT_EQ(policy["script"], "failed");
  EXPECT_EQ(policy["http"], "loaded");
  EXPECT_EQ(policy["width"], 1);
  // Only the script was refused by the policy; the https picture only failed to connect.
  EXPECT_EQ(policy["violations"], json({"script-src-elem"}));

  // Navigation and new windows to anywhere else are refused.
  EXPECT_EQ(
      program.eval(
          "location.href = 'https://127.0.0.1:2/'; await new Promise(r => setTimeout(r, 500));"
          "return location.href"),
      "melvo://app/");
  EXPECT_TRUE(program.saw_event("navigation-refused", "uri", "https://127.0.0.1:2/"));
  EXPECT_EQ(program.eval("return window.open('https://127.0.0.1:2/other')"), nullptr);
  EXPECT_TRUE(eventually([&] { return x_.windows_titled(kTitle).size() == 1; }));

  // A picture of the window for people to look at.
  program.eval(
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "await new Promise(r => setTimeout(r, 300));");
  auto shot = artifacts_dir() / "window.png";
  json saved = program.call("screenshot", {{"path", shot.string()}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
}

TEST_F(WindowTest, SleepsInTheTrayComesBackOnASecondStartAndQuitsCleanly) {
  // A panel with a tray: the window can sleep there (without one, a close only minimises).
  test::Process watcher(test::built_program("tests/support/fake_sn_watcher"), {});
  ASSERT_EQ(watcher.read_line(10s), "ready");
  User user;
  auto program = std::make_unique<Program>(user.env());
  ASSERT_TRUE(program->wait_event("page-loaded"));
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  // The window runs in a process of its own, and WebKit's processes are its children.
  EXPECT_EQ(program->helpers(), std::vector<std::string>{"melvo-window"});
  EXPECT_EQ(program->webkit_children(),
            (std::vector<std::string>{"WebKitNetworkProcess", "WebKitWebProcess"}));
  ASSERT_TRUE(watcher.read_line(10s).value_or("").starts_with("registered "));
  std::this_thread::sleep_for(500ms);  // the watcher's answer about its tray host

  // Closed with the behaviour "tray": the window and WebKit's processes go, the program stays.
  EXPECT_EQ(
      program->eval(
          "return await window.__MELVO_HOST__.invoke('set_close_behavior', {behavior: 'tray'})"),
      nullptr);
  // A call still waiting when the window goes (the folder picker is open) is answered after the
  // page is gone: the answer is dropped.
  program->eval(
      "for (let i = 0; i < 20; i++) window.__MELVO_HOST__.invoke('get_app_settings');"
      "window.__MELVO_HOST__.invoke('pick_storage_folder'); return 1");
  std::vector<XWindowInfo> picker;
  ASSERT_TRUE(eventually([&] { return !(picker = x_.windows_not_titled(kTitle)).empty(); }));
  x_.send_close(window->id);
  ASSERT_TRUE(program->wait_event("window-destroyed"));
  x_.send_close(picker.front().id);
  EXPECT_TRUE(eventually([&] { return x_.windows_not_titled(kTitle).empty(); }));
  EXPECT_TRUE(eventually([&] { return !main_window().has_value(); }));
  EXPECT_TRUE(eventually([&] { return program->webkit_children().empty(); }))
      << "still running: " << program->webkit_children().size();
  EXPECT_TRUE(eventually([&] { return program->helpers().empty(); }));
  // What the window left behind is handed back, and the program runs on.
  EXPECT_TRUE(program->wait_event("leftovers-released", 10s));
  EXPECT_FALSE(program->process().wait(1s).has_value()) << "the program must stay in the tray";
  EXPECT_EQ(program->call("window")["value"]["exists"], false);

  // A second start hands over and ends; the first rebuilds its window.
  {
    test::Process second(test::built_program("src/app/melvo"), {}, user.env());
    EXPECT_EQ(second.wait(30s), 0);
  }
  ASSERT_TRUE(program->wait_event("page-loaded"));
  EXPECT_TRUE(eventually([&] { return main_window().has_value(); }));
  EXPECT_EQ(program->eval("return typeof (await window.__MELVO_HOST__.invoke('get_app_settings'))"),
            "object");

  // Quitting by the close behaviour "exit" saves where the window stood and ends with 0.
  program->call("move", {{"x", 137}, {"y", 91}});
  ASSERT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 137 && w->y == 91;
  }));
  EXPECT_EQ(
      program->eval(
          "return await window.__MELVO_HOST__.invoke('set_close_behavior', {behavior: 'exit'})"),
      nullptr);
  x_.send_close(main_window()->id);
  EXPECT_EQ(program->process().wait(30s), 0);
  EXPECT_EQ(user.setting("window_bounds"),
            R"({"x":137,"y":91,"width":1020,"height":690,"is_maximized":false})");

  // The next start puts the window back there; the tray's quit path ends it too.
  program = std::make_unique<Program>(user.env());
  ASSERT_TRUE(program->wait_event("page-loaded"));
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 137 && w->y == 91 && w->width == 1020;
  }));
  program->call("quit");
  EXPECT_EQ(program->process().wait(30s), 0);
  EXPECT_TRUE(program->webkit_children().empty());

  // A desktop logout sends SIGTERM: the same quit path, the bounds saved, exit code 0.
  program = std::make_unique<Program>(user.env());
  ASSERT_TRUE(program->wait_event("page-loaded"));
  program->call("move", {{"x", 211}, {"y", 77}});
  ASSERT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 211 && w->y == 77;
  }));
  ::kill(program->process().pid(), SIGTERM);
  EXPECT_EQ(program->process().wait(30s), 0);
  EXPECT_EQ(user.setting("window_bounds"),
            R"({"x":211,"y":77,"width":1020,"height":690,"is_maximized":false})");
}

// A press and release on the title bar as quick as a touchpad tap: the page asks the host to
// move the window only after the button is up, and that request must not start a move that
// then follows the pointer with no button held. A press that is held still moves the window.
TEST_F(WindowTest, ATapOnTheTitleBarLeavesTheWindowWhereItIs) {
  if (!x_.has_xtest()) GTEST_SKIP() << "needs the XTest extension of the X server";
  if (!window_manager()) GTEST_SKIP() << "needs openbox (scripts/setup installs it)";

  User user;
  Program program(user.env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  program.call("move", {{"x", 200}, {"y", 150}});
  ASSERT_TRUE(eventually([&] {
    window = main_window();
    return window && window->x == 200 && window->y == 150;
  }));
  // The middle of the empty stretch of the title bar, in screen pixels (the scale is 1 here).
  json spot = program.eval(
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const r = document.querySelector('.titlebar-spacer').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
  ASSERT_TRUE(spot.is_array() && spot.size() == 2) << spot.dump();
  const int x = window->x + spot[0].get<int>();
  const int y = window->y + spot[1].get<int>();

  // Resolves once the page has handled the press (and so sent its move request); a host call
  // made after that is answered after the request.
  auto arm = [&] {
    program.eval(
        "window.pressed = new Promise(r => addEventListener('mousedown', () => setTimeout(r), "
        "{once: true, capture: true})); return 1");
  };
  auto request_handled = [&] {
    program.eval("await window.pressed; await window.__MELVO_HOST__.isMaximized(); return 1");
  };

  // The tap, then the pointer moves on with no button held.
  x_.move_pointer(x, y);
  arm();
  x_.button(true);
  x_.button(false);
  request_handled();
  for (int step = 1; step <= 5; ++step) {
    x_.move_pointer(x + 40 * step, y + 30 * step);
    std::this_thread::sleep_for(50ms);
  }
  program.eval("await new Promise(r => setTimeout(r, 300)); return 1");
  auto after_tap = main_window();
  ASSERT_TRUE(after_tap.has_value());
  EXPECT_EQ(std::pair(after_tap->x, after_tap->y), std::pair(200, 150))
      << "the window followed the pointer after a tap";

  // A real drag: press, move while held, release.
  x_.move_pointer(x, y);
  arm();
  x_.button(true);
  request_handled();
  for (int step = 1; step <= 5; ++step) {
    x_.move_pointer(x + 20 * step, y + 10 * step);
    std::this_thread::sleep_for(50ms);
  }
  x_.button(false);
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->x == 300 && w->y == 200;
  })) << "the window did not follow a held press";

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
}

// Minimised for a while, the window's web process gives memory back; shown, or minimised only for
// a moment, it keeps everything. Restored, the page is there as it was and answers at once.
TEST_F(WindowTest, MinimisedForAWhileTheWebProcessGivesMemoryBack) {
  if (!window_manager()) GTEST_SKIP() << "needs openbox (scripts/setup installs it)";
  User user;
  Program program(user.env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  ASSERT_TRUE(eventually([&] { return main_window().has_value(); }));
  auto window = [&] { return program.call("window")["value"]; };

  // Shown: nothing is released, however long it stands.
  EXPECT_FALSE(program.take_event("web-memory-released", 5s));

  // Minimised for a moment: the page sleeps, and wakes with everything it had.
  program.call("minimize");
  ASSERT_TRUE(eventually([&] { return window()["web_view_visible"] == false; }));
  program.call("restore");
  ASSERT_TRUE(eventually([&] { return window()["web_view_visible"] == true; }));
  EXPECT_FALSE(program.take_event("web-memory-released", 5s));

  // Minimised for a while: WebKit's own release runs, and the web process holds less.
  program.eval("window.keptAcrossTheSleep = 42; return 1");
  program.call("minimize");
  auto released = program.take_event("web-memory-released", 20s);
  ASSERT_TRUE(released) << "no release while minimised";
  EXPECT_EQ((*released)["webkit"], true) << released->dump();
  EXPECT_LT((*released)["after_kib"].get<std::uint64_t>(),
            (*released)["before_kib"].get<std::uint64_t>())
      << released->dump();
  EXPECT_EQ(window()["minimized"], true);

  // Restored: the page and its state are there, and it answers.
  program.call("restore");
  ASSERT_TRUE(eventually([&] { return window()["web_view_visible"] == true; }));
  EXPECT_EQ(program.eval("return [window.keptAcrossTheSleep, "
                         "document.querySelector('.page-content').innerText.trim() !== '']"),
            json({42, true}));

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
}

// A right click anywhere in the page reaches the page, which draws its own menus; WebKit's menu
// (Back, Reload) must not open over them.
TEST_F(WindowTest, ARightClickOpensNoMenuOfTheWebView) {
  if (!x_.has_xtest()) GTEST_SKIP() << "needs the XTest extension of the X server";
  User user;
  Program program(user.env());
  ASSERT_TRUE(program.wait_event("page-loaded"));
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()).has_value(); }));
  json spot = program.eval(
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const r = document.querySelector('.page-content').getBoundingClientRect();"
      "window.menus = 0; addEventListener('contextmenu', () => window.menus++);"
      "return [Math.round(r.left + r.width / 2), Math.round(r.bottom - 20)]");
  ASSERT_TRUE(spot.is_array() && spot.size() == 2) << spot.dump();
  const int popups_before = x_.popups_shown();

  x_.move_pointer(window->x + spot[0].get<int>(), window->y + spot[1].get<int>());
  x_.button(true, 3);
  x_.button(false, 3);
  ASSERT_TRUE(eventually([&] { return program.eval("return window.menus") == 1; }));
  // WebKit would have mapped its menu by the time the page has seen the click and drawn a frame.
  program.eval("await new Promise(r => setTimeout(r, 300)); return 1");
  EXPECT_EQ(x_.popups_shown(), popups_before) << "a menu of the web view opened";

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
}

}  // namespace
}  // namespace melvo
