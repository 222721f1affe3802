/*
 * Checks the command table that calls are looked up in: distinct names, a function behind each,
 * lookup by exact spelling, and a JSON form that lists the same commands with their argument keys.
 * The tests only inspect the table and run no command, so adding or removing one means changing
 * both counts of 59.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/command.h"
#include "app/commands/commands.h"

namespace melvo::app {
namespace {

TEST(CommandTable, HoldsTheFiftyNineNamesOnce) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    // The second member of insert's result is false for a name already in the set, so a duplicate
    // is reported by name.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    ASSERT_NE(spec.run, nullptr) << spec.name;
  }
  EXPECT_EQ(names.size(), 59u);
}

TEST(CommandTable, MatchesExactNamesOnly) {
  EXPECT_NE(find_command("seek"), nullptr);
  EXPECT_NE(find_command("create_or_collect_playlist"), nullptr);
  // Covers other letter case, trailing characters, a longer word, a mere prefix and the empty
  // string.
  for (const char* name : {"Seek", "seek ", "seeks", "see", "", "SEEK", "get_snapshot\n"})
    EXPECT_EQ(find_command(name), nullptr) << name;
}

TEST(CommandTable, JsonFormListsEveryCommandWithItsKeys) {
  auto j = command_table_json();
  ASSERT_EQ(j["commands"].size(), 59u);
  bool found = false;
  for (const auto& c : j["commands"])
    if (c["name"] == "set_queue") {
      found = true;
      // Arrays compare in order, so the order of the keys counts too.
      EXPECT_EQ(c["args"], json({"tracks", "startIndex"}));
    }
  EXPECT_TRUE(found);
}

TEST(AudioCommands, BothAreHandedToTheTable) {
  auto commands = commands::audio_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].name, "list_audio_devices");
  EXPECT_EQ(commands[1].name, "set_audio_device");
}

}  // namespace
}  // namespace melvo::app
