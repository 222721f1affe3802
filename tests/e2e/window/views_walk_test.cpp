// The real program against tools/fake_service, on a desktop of its own with a tray: the views
// the rail and the title bar's settings button show, each shown through the window's test hooks
// and saved as a screenshot, and the requests of the views' start-up loads as the fake wrote
// them down in its --log, every one signed as the service wants.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/window/program.h"

namespace melvo {
namespace {

using namespace e2e;

struct View {
  const char* tab;
  const char* opener;  // what the user clicks to show it
};

constexpr View kViews[] = {
    {"discover", ".navigation-rail [data-tab=\"discover\"]"},
    {"daily", ".navigation-rail [data-tab=\"daily\"]"},
    {"rankings", ".navigation-rail [data-tab=\"rankings\"]"},
    {"library", ".navigation-rail [data-tab=\"library\"]"},
    {"history", ".navigation-rail [data-tab=\"history\"]"},
    {"settings", "button[title=\"应用设置\"]"},
};

// The requests of the fake's log, as (method, role + path).
std::vector<std::pair<std::string, std::string>> logged_requests(const std::filesystem::path& log) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object())
      seen.emplace_back(entry.value("method", ""),
                        "/" + entry.value("role", "") + entry.value("path", ""));
  }
  return seen;
}

TEST(ViewsWalk, EachViewShowsAndTheStartUpLoadsReachTheService) {
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no X display";
  test::TempDir scratch;
  const auto log = scratch / "requests.jsonl";
  test::Process fake(test::built_program("tools/fake_service/fake_service"),
                     {"--log", log.string(), "--port", "0"});
  auto base = fake.read_line(10s);
  ASSERT_TRUE(base) << "the fake service did not start";
  Watcher watcher;  // without a tray a close only minimises
  ASSERT_TRUE(watcher.ready());

  User user;
  auto env = user.env();
  env["MELVO_SERVICE_OVERRIDE"] = *base;
  env["MELVO_AUDIO_SINK"] = "fakesink";
  Program program(env);
  ASSERT_TRUE(program.wait_event("page-loaded", 60s));

  const auto shots = artifacts_dir();
  for (const auto& view : kViews) {
    SCOPED_TRACE(view.tab);
    program.eval(std::string("document.querySelector('") + view.opener + "').click()");
    // Shown, with something in it, and no longer loading: a user never sees a blank view.
    const std::string settled = std::string(R"(
      const v = document.querySelector('.page-content > [data-tab=")") +
                                view.tab + R"("]');
      const text = v && getComputedStyle(v).display !== 'none' ? v.innerText.trim() : '';
      return text !== '' && !text.includes('正在') ? 'settled' : text || 'blank';)";
    json state;
    EXPECT_TRUE(eventually([&] { return (state = program.eval(settled)) == "settled"; }, 20s))
        << "the view shows: " << state.dump();
    // Two frames drawn by the page, then a moment for the window to show them on screen.
    program.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    std::this_thread::sleep_for(500ms);
    auto shot = shots / (std::string("walk-") + view.tab + ".png");
    json saved = program.call("screenshot", {{"path", shot.string()}});
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_TRUE(std::filesystem::exists(shot));
  }

  // Every view was created at page start and loaded its data then.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/gateway/ocean/v6/rank/list"},
           {"POST", "/gateway/everyday_song_recommend"},
           {"POST", "/gateway/v2/special_recommend"}}) {
    EXPECT_TRUE(eventually([&] {
      auto seen = logged_requests(log);
      return std::find(seen.begin(), seen.end(), std::pair{method, path}) != seen.end();
    })) << method
        << " " << path << " not in the fake's log";
  }

  program.call("quit");
  EXPECT_EQ(program.process().wait(20s), 0);
  ::kill(fake.pid(), SIGTERM);
  // Its last line counts the requests whose signature or key it could not re-compute.
  std::optional<std::string> summary, line;
  while ((line = fake.read_line(10s))) summary = line;
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("signature mismatches 0, key mismatches 0"), std::string::npos)
      << *summary;
  EXPECT_EQ(fake.wait(), 0);
}

}  // namespace
}  // namespace melvo
