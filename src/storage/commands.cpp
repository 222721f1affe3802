#include "storage/commands.h"

namespace melvo::storage {

std::vector<app::NamedCommand> storage_commands() { return {}; }

}  // namespace melvo::storage
