#include "platform/shell/gtk/leftovers.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4; older kernels refuse it and nothing is paged out
#endif

namespace melvo::platform::gtk {

namespace {

long rss_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The libraries only the window uses: WebKit and what it brought in (the toolkit's drawing, the
// software GL renderer, ICU, speech synthesis). Playback's own (GStreamer, libc, GLib) are left as
// they are, so a playing stream never waits for its code to be read back from disk.
constexpr const char* kWindowLibraries[] = {"libwebkit2gtk", "libjavascriptcoregtk",
                                            "libgtk-3",      "libgdk-3",
                                            "libLLVM",       "/dri/",
                                            "libicu",        "libflite",
                                            "libsoup-3",     "libEGL",
                                            "libGLX",        "libepoxy",
                                            "libxml2",       "libxslt",
                                            "libwoff2",      "libhyphen",
                                            "libenchant",    "libmanette"};

bool window_library(const char* path) {
  for (const char* name : kWindowLibraries)
    if (std::strstr(path, name)) return true;
  return false;
}

// Read-only and executable file mappings of those libraries: their clean pages can be read again
// from the file, so handing them back loses nothing. Pages that other processes map too are left
// alone by the kernel.
long page_out_libraries() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return 0;
  long before = rss_kib();
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    char path[4096] = {};
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %4095s", &start, &end, perms, path) < 3)
      continue;
    if (perms[1] == 'w' || !window_library(path)) continue;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  std::fclose(maps);
  return before - rss_kib();
}

}  // namespace

Released release_window_leftovers() {
  Released released;
  // The web view's objects were freed into malloc's arenas, which keep free pages for reuse.
  long before = rss_kib();
  malloc_trim(0);
  released.heap_kib = before - rss_kib();
  released.library_kib = page_out_libraries();
  return released;
}

}  // namespace melvo::platform::gtk
