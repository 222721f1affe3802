#pragma once
// The IPC commands this room implements.
#include <vector>

#include "app/command.h"

namespace melvo::platform {

std::vector<app::NamedCommand> platform_commands();

}  // namespace melvo::platform
