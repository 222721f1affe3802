#pragma once
// The shape of every IPC command: it reads its camelCase arguments with the strict readers first,
// then acts, and answers with a JSON value or the owning room's error text.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "platform/shell/shell.h"

namespace melvo::app {

using json = nlohmann::json;
// Results keep their keys in the order they were built, so records come out in field order;
// a plain json (sorted keys, as service replies are) converts implicitly.
using ordered_json = nlohmann::ordered_json;
using CommandResult = std::expected<ordered_json, std::string>;

struct CommandContext {
  AppState& state;
  platform::Shell& shell;
  // The call's place in the order calls arrived (1, 2, ...), given by dispatch_command on the
  // main thread before the call runs on a worker, where calls can overtake each other.
  std::uint64_t arrival = 0;
};

using CommandFn = CommandResult (*)(CommandContext&, const json& args);

// One command of the table as an adapter of app/commands/ implements it.
struct NamedCommand {
  std::string_view name;
  CommandFn run;
};

struct CommandSpec {
  std::string_view name;
  std::vector<std::string_view> arg_keys;
  CommandFn run;
};

// The full table, in a fixed order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Matches the name and runs the command on the worker pool; false for an unknown name. Never
// blocks and never answers itself. Main thread.
bool dispatch_command(CommandContext ctx, platform::Invocation& call);

// The table as JSON: {"commands":[{"name":..., "args":[...]}, ...]}, for the page's contract test.
json command_table_json();

}  // namespace melvo::app
