#pragma once
// The IPC commands this room implements.
#include <vector>

#include "app/command.h"

namespace melvo::audio {

std::vector<app::NamedCommand> audio_commands();

}  // namespace melvo::audio
