#include "player/commands.h"

namespace melvo::player {

std::vector<app::NamedCommand> player_commands() { return {}; }

}  // namespace melvo::player
