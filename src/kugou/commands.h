#pragma once
// The IPC commands this room implements.
#include <vector>

#include "app/command.h"

namespace melvo::kugou {

std::vector<app::NamedCommand> kugou_commands();

}  // namespace melvo::kugou
