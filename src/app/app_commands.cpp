#include "app/app_commands.h"

namespace melvo::app {

std::vector<NamedCommand> app_commands() { return {}; }

}  // namespace melvo::app
