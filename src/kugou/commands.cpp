#include "kugou/commands.h"

namespace melvo::kugou {

std::vector<app::NamedCommand> kugou_commands() { return {}; }

}  // namespace melvo::kugou
