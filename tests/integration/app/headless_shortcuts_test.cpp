// update_shortcuts through melvo-headless, the door the page's contract replay uses: it grabs no
// keys, but checks, stores and reports, and the stored record is what the next start reports.
#include <gtest/gtest.h>

#include "support/headless_host.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(HeadlessShortcutsTest, ReportsConflictsStoresTheRecordAndRefusesBadCalls) {
  test::HeadlessHost host;
  auto process = host.start();
  json config = {
      {"play_pause", "Ctrl+Alt+P"}, {"next", "ctrl+alt+p"}, {"prev", " Ctrl+Foo "},
      {"vol_up", "Ctrl+Alt+Up"},    {"vol_down", ""},       {"toggle_window", "Ctrl+Alt+M"}};
  json answer = test::call_host(*process, 1, "update_shortcuts", {{"config", config}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], json({{"conflicts", {"ctrl+alt+p", "Ctrl+Foo (格式无效)"}}}));

  // A missing key or a value that is not text changes nothing.
  json not_text = config;
  not_text["next"] = 5;
  const json bad[] = {
      json::object(),
      {{"config", {{"play_pause", "Ctrl+Alt+Q"}}}},  // five keys missing
      {{"config", not_text}},
      {{"config", {"Ctrl+Alt+Q", "a", "b", "c", "d"}}},  // an array of five
      {{"config", "Ctrl+Alt+Q"}},
  };
  int id = 2;
  for (const auto& args : bad) {
    json refused = test::call_host(*process, id++, "update_shortcuts", args);
    EXPECT_EQ(refused["ok"], false) << args.dump();
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
        "invalid args `config` for command `update_shortcuts`"))
        << refused.dump();
  }
  process->close_stdin();
  ASSERT_EQ(process->wait(20s), 0);

  // The next start reports the record as it was stored, conflicts and all.
  process = host.start();
  json settings = test::call_host(*process, 1, "get_app_settings", json::object());
  ASSERT_EQ(settings["ok"], true);
  EXPECT_EQ(settings["value"]["shortcuts"], config);
  process->close_stdin();
  ASSERT_EQ(process->wait(20s), 0);
}

}  // namespace
}  // namespace melvo
