#pragma once
// The window's web process gives memory back while the window is minimised: the window's process
// asks through a user message, our web process extension (web_extension.cpp, loaded by WebKit into
// the web process) answers once it is done. Both sides share these names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace melvo::platform::web_extension {

// The folder beside the program that holds the extension module, and nothing else: WebKit loads
// every module it finds there into the web process.
inline constexpr std::string_view kFolder = "web-extensions";

// Asks the page's web process to give memory back. The reply has the same name and carries
// "(ttub)": the process's anonymous memory before and after in KiB, the milliseconds it took, and
// whether WebKit's own release ran (otherwise only the C heap was trimmed).
inline constexpr std::string_view kReleaseMemory = "release-memory";

// This process's anonymous memory (RssAnon), in KiB; 0 when it cannot be read.
inline std::uint64_t anonymous_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      kib = std::strtoull(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

}  // namespace melvo::platform::web_extension
