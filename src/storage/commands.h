#pragma once
// The IPC commands this room implements.
#include <vector>

#include "app/command.h"

namespace melvo::storage {

std::vector<app::NamedCommand> storage_commands();

}  // namespace melvo::storage
