#pragma once
// The IPC commands this room implements.
#include <vector>

#include "app/command.h"

namespace melvo::player {

std::vector<app::NamedCommand> player_commands();

}  // namespace melvo::player
