/*
 * Supplies an empty command list, so no platform command is defined here.
 */
#include "platform/commands.h"

namespace melvo::platform {

std::vector<app::NamedCommand> platform_commands() { return {}; }

}  // namespace melvo::platform
