#pragma once
// Appearance, close-behaviour and log-folder commands.
#include <vector>

#include "app/command.h"

namespace melvo::app {

std::vector<NamedCommand> app_commands();

}  // namespace melvo::app
