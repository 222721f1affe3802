/*
 * Finds a command by name, runs it on the task pool and sends the result back through the call's
 * reply. dispatch_command returns without waiting for the command, so true means only that the
 * name was known. The same table is also exported as JSON.
 */
#include <algorithm>
#include <array>
#include <atomic>

#include "app/command.h"
#include "log/log.h"
#include "runtime/pool.h"

namespace melvo::app {

const CommandSpec* find_command(std::string_view name) {
  // Grouped by length first, then compared byte for byte.
  static const auto by_length = [] {
    // Slot n holds the commands whose names are n bytes long; a name of 64 bytes or more is left
    // out and never found. The pointers need the table's entries to stay in place.
    std::array<std::vector<const CommandSpec*>, 64> groups{};
    for (const auto& spec : command_table())
      if (spec.name.size() < groups.size()) groups[spec.name.size()].push_back(&spec);
    return groups;
  }();
  if (name.size() >= by_length.size()) return nullptr;
  for (const auto* spec : by_length[name.size()])
    if (spec->name == name) return spec;
  return nullptr;
}

bool dispatch_command(CommandContext ctx, platform::Invocation& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  static std::atomic<std::uint64_t> arrivals{0};
  // Numbered from 1 before the spawn, so the order is that of dispatch, not of workers starting.
  ctx.arrival = arrivals.fetch_add(1) + 1;
  runtime::task_pool().spawn([ctx, spec, call = std::move(call)]() mutable {
    CommandResult result;
    try {
      result = spec->run(ctx, call.args);
    } catch (const std::exception& e) {
      // A library exception must never take the host down or leave the page waiting.
      log::error(std::string("命令异常 ") + std::string(spec->name) + ": " + e.what());
      result = std::unexpected(std::string(spec->name) + ": " + e.what());
    }
    call.reply(std::move(result));
  });
  return true;
}

json command_table_json() {
  json list = json::array();
  for (const auto& spec : command_table()) {
    json keys = json::array();
    for (auto key : spec.arg_keys) keys.push_back(std::string(key));
    list.push_back(json{{"name", std::string(spec.name)}, {"args", std::move(keys)}});
  }
  return json{{"commands", std::move(list)}};
}

}  // namespace melvo::app
