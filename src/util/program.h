#pragma once
// The running program's own file, from which its helpers and modules beside it are found.
#include <filesystem>
#include <optional>

namespace melvo::util {

// The file this process runs (/proc/self/exe); nothing when the link cannot be read.
std::optional<std::filesystem::path> own_program();

}  // namespace melvo::util
