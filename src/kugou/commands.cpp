/*
 * Builds the table that pairs each IPC command name with the function that answers it.
 */
#include "kugou/commands.h"

#include "kugou/endpoints/lyrics.h"
#include "kugou/endpoints/search.h"

namespace melvo::kugou {

std::vector<app::NamedCommand> kugou_commands() {
  return {
      {"search", search_command},
      {"search_suggest", search_suggest_command},
      {"get_lyric", get_lyric_command},
  };
}

}  // namespace melvo::kugou
