/*
 * Finds the running executable through Linux's /proc, reporting a failed read without a filesystem
 * exception.
 */
#include "util/program.h"

namespace melvo::util {

std::optional<std::filesystem::path> own_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

}  // namespace melvo::util
