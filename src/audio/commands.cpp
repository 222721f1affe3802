#include "audio/commands.h"

namespace melvo::audio {

std::vector<app::NamedCommand> audio_commands() { return {}; }

}  // namespace melvo::audio
