// The appearance, close-behaviour and log-folder commands through the command table, on a real
// database file, with a recording window in place of the GTK one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command.h"
#include "app/window/window_control.h"
#include "platform/dialogs/dialogs.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/null_shell.h"
#include "support/temp_dir.h"

namespace melvo::app {
namespace {

using RecordingShell = test::NullShell;

// Keeps each backdrop value in call order and counts the closes, so tests can tell one call from
// several. Quit requests are dropped.
class RecordingWindow final : public window::WindowControl {
 public:
  void apply_backdrop(bool dark) override { backdrops.push_back(dark); }
  void close_main_window() override { ++closes; }
  void request_quit() override {}
  std::vector<bool> backdrops;
  int closes = 0;
};

// Each test gets a new fixture, and with it an empty folder and a new database, so no setting
// carries over from one test to the next.
struct AppCommands : ::testing::Test {
  test::TempDir dir;
  AppState state;
  RecordingShell shell;
  RecordingWindow window;

  void SetUp() override {
    auto db = storage::open_database(dir.path());
    ASSERT_TRUE(db) << db.error();
    state.data_dir = dir.path();
    state.db = *db;
    // The window control is shared by the whole program and points at this fixture's member, so
    // TearDown has to clear it before the member is destroyed.
    window::set_window_control(&window);
  }
  void TearDown() override { window::set_window_control(nullptr); }

  // Goes through the table lookup, so a test also covers the command's registered name. An unknown
  // name becomes an error result and not a crash.
  CommandResult run(std::string_view name, const json& args = json::object()) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected("no command " + std::string(name));
    CommandContext ctx{state, shell};
    return spec->run(ctx, args);
  }
  std::optional<std::string> stored(std::string_view key) {
    return storage::kv_get(*state.db, key);
  }
};

// Two values are checked per case: the stored text and the darkness painted. A boolean
// resolvedDark decides the darkness even against the theme's own name, as in the dark theme with
// false. When it is absent or null, only the exact text "dark" paints dark. Names in another case,
// empty or unknown are stored as "light".
TEST_F(AppCommands, SetThemeStoresTheNormalisedThemeAndPaintsTheWindow) {
  const struct {
    json args;
    const char* stored;
    bool dark;
  } cases[] = {
      {{{"theme", "dark"}}, "dark", true},
      {{{"theme", "light"}}, "light", false},
      {{{"theme", "system"}}, "system", false},
      {{{"theme", "system"}, {"resolvedDark", true}}, "system", true},
      {{{"theme", "system"}, {"resolvedDark", nullptr}}, "system", false},
      {{{"theme", "dark"}, {"resolvedDark", false}}, "dark", false},
      {{{"theme", "Dark"}}, "light", false},
      {{{"theme", "SYSTEM"}}, "light", false},
      {{{"theme", ""}}, "light", false},
      {{{"theme", "sepia"}}, "light", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison below also proves that the window was painted
    // exactly once.
    window.backdrops.clear();
    auto result = run("set_theme", c.args);
    ASSERT_TRUE(result) << c.args.dump() << ": " << result.error();
    EXPECT_EQ(*result, nullptr);
    EXPECT_EQ(stored("theme"), c.stored) << c.args.dump();
    EXPECT_EQ(window.backdrops, std::vector<bool>{c.dark}) << c.args.dump();
  }
}

// The third case has a valid theme beside a bad resolvedDark, so it shows that all arguments are
// checked before anything is written. In the last case the key is mode, so the command reports
// behavior as missing and does not complain about an unknown key.
TEST_F(AppCommands, BadArgumentsChangeNothing) {
  window.backdrops.clear();
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"set_theme", json::object(),
       "invalid args `theme` for command `set_theme`: command set_theme missing required key "
       "theme"},
      {"set_theme",
       {{"theme", 1}},
       "invalid args `theme` for command `set_theme`: invalid type: integer `1`, expected a "
       "string"},
      {"set_theme",
       {{"theme", "dark"}, {"resolvedDark", "yes"}},
       "invalid args `resolvedDark` for command `set_theme`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_close_behavior",
       {{"mode", "exit"}},
       "invalid args `behavior` for command `set_close_behavior`: command set_close_behavior "
       "missing required key behavior"},
  };
  for (const auto& c : cases) {
    auto result = run(c.command, c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  // Checked after all the cases, so a write or paint by any one of them would show here.
  EXPECT_FALSE(stored("theme"));
  EXPECT_FALSE(stored("close_behavior"));
  EXPECT_TRUE(window.backdrops.empty());
}

TEST_F(AppCommands, SettersReportTheStoreError) {
  state.db = nullptr;  // a store that cannot write
  auto theme = run("set_theme", {{"theme", "dark"}});
  ASSERT_FALSE(theme);
  // Only the start of the message is fixed here; the rest is left to the store's own error text.
  EXPECT_TRUE(theme.error().starts_with("写入配置失败: ")) << theme.error();
  EXPECT_TRUE(window.backdrops.empty()) << "the window is not touched when the store fails";
  auto behavior = run("set_close_behavior", {{"behavior", "exit"}});
  ASSERT_FALSE(behavior);
  EXPECT_TRUE(behavior.error().starts_with("写入配置失败: "));
}

// The comparison is exact: another case, a trailing blank or an empty text is still accepted, but
// stored as "tray" and not as given.
TEST_F(AppCommands, CloseBehaviourIsExitOnlyWhenExactlyExit) {
  for (auto [given, kept] : {std::pair{"exit", "exit"},
                             {"tray", "tray"},
                             {"Exit", "tray"},
                             {"exit ", "tray"},
                             {"", "tray"}}) {
    ASSERT_TRUE(run("set_close_behavior", {{"behavior", given}}));
    EXPECT_EQ(stored("close_behavior"), kept) << given;
  }
}

TEST_F(AppCommands, AppSettingsReportStoredTextsOrDefaults) {
  auto fresh = run("get_app_settings");
  ASSERT_TRUE(fresh);
  // Keys in the record's order.
  EXPECT_EQ(fresh->dump(),
            R"({"theme":"light","close_behavior":"tray","selected_device_id":"","storage_dir":)" +
                json(dir.path().string()).dump() +
                R"(,"shortcuts":{"play_pause":"Ctrl+Alt+Space","next":"Ctrl+Alt+Right",)"
                R"("prev":"Ctrl+Alt+Left","vol_up":"Ctrl+Alt+Up","vol_down":"Ctrl+Alt+Down",)"
                R"("toggle_window":"Ctrl+Alt+M"}})");
  // Written straight to the store, because set_theme would have turned "Dark" into "light". The
  // device is stored under audio_device_id but reported as selected_device_id.
  ASSERT_TRUE(storage::kv_set(*state.db, "theme", "Dark"));
  ASSERT_TRUE(storage::kv_set(*state.db, "close_behavior", "exit"));
  ASSERT_TRUE(storage::kv_set(*state.db, "audio_device_id", "alsa_output.usb"));
  auto stored_settings = run("get_app_settings");
  ASSERT_TRUE(stored_settings);
  EXPECT_EQ((*stored_settings)["theme"],
            "Dark");  // as stored, though it does not make the window dark
  EXPECT_EQ((*stored_settings)["close_behavior"], "exit");
  EXPECT_EQ((*stored_settings)["selected_device_id"], "alsa_output.usb");
}

// The command gives null on success, and it also succeeds when no window is registered, so a
// caller need not know whether the program has one.
TEST_F(AppCommands, CloseMainWindowGoesToTheWindowAndAlwaysResolves) {
  auto closed = run("close_main_window");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, nullptr);
  EXPECT_EQ(window.closes, 1);
  window::set_window_control(nullptr);  // the headless program: no window to close
  EXPECT_TRUE(run("close_main_window"));
}

TEST_F(AppCommands, OpenLogFolderCreatesAndOpensTheFolder) {
  // The log is off in this test program: the folder comes from the data folder rule.
  test::TempDir appdata;
  const char* old = std::getenv("APPDATA");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old ? old : "";
  ::setenv("APPDATA", appdata.path().c_str(), 1);
  // The result is kept and checked only after the variable is restored. A failed ASSERT leaves the
  // test at once and would otherwise leave later tests with a folder that is gone.
  auto opened = run("open_log_folder");
  if (old)
    ::setenv("APPDATA", saved.c_str(), 1);
  else
    ::unsetenv("APPDATA");
  ASSERT_TRUE(opened);
  auto expected = appdata.path() / "Melvo" / "logs";
  EXPECT_EQ(*opened, expected.string());
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  // The shell's dialogs remember the last folder they were asked to open, so this shows that the
  // folder was passed on for opening and not merely created.
  EXPECT_EQ(shell.dialogs_.last_opened(), expected);
}

}  // namespace
}  // namespace melvo::app
