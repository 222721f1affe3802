#include "platform/shell/desktop/code_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/program.h"

namespace melvo::platform::code_pages {

namespace {

// The code a playing stream always runs. It stays even while nothing plays, so a resumed stream
// never waits for the disk.
bool on_playback_path(std::string_view path) {
  if (path.find("/gstreamer-1.0/") != std::string_view::npos) return true;
  std::string_view name = path.substr(path.rfind('/') + 1);
  static constexpr std::array kPlayback = {
      "libgst",  "libglib-", "libgobject-", "libgio-",    "libgmodule-", "libgthread-",  "libc.so",
      "libm.so", "ld-linux", "libstdc++",   "libgcc_s",   "libsoup",     "liborc",       "libpcre2",
      "libffi",  "libz.so",  "libpsl",      "libnghttp2", "libbrotli",   "libunistring", "libidn2"};
  for (std::string_view prefix : kPlayback)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool write_clear_refs(const char* what) {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (!refs) return false;
  bool ok = std::fputs(what, refs) >= 0;
  return std::fclose(refs) == 0 && ok;
}

}  // namespace

long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool forget_touched() {
  // "1" clears the accessed bits but leaves the TLB as it is: code that keeps running from a cached
  // translation never marks its page again and would read as untouched. Clearing the soft-dirty
  // bits ("4") flushes this process's TLB, so the next run of any page marks it. The price is one
  // minor fault on the first write to each written page.
  return write_clear_refs("1") && write_clear_refs("4");
}

void for_each_mapping(Which which, const std::function<void(const Mapping&)>& fn) {
  auto program = util::own_program();
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!program || !smaps) {
    if (smaps) std::fclose(smaps);
    return;
  }
  std::optional<Mapping> current;
  long touched_kib = -1;  // unknown until its "Referenced:" line
  auto finish = [&] {
    if (current && (current->ours || which == Which::All || touched_kib == 0)) fn(*current);
    current.reset();
  };
  char line[4096];
  while (std::fgets(line, sizeof line, smaps)) {
    long kib = 0;
    if (std::sscanf(line, "Referenced: %ld kB", &kib) == 1) {
      touched_kib = kib;
      continue;
    }
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    char path[4096] = {};
    // A mapping's first line; the others read "Name: value".
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %4095s", &start, &end, perms, path) < 3)
      continue;
    finish();
    touched_kib = -1;
    // Written pages (relocated data) have no copy in the file: they stay.
    if (perms[1] == 'w' || path[0] != '/') continue;
    bool ours = *program == path;
    if (!ours && on_playback_path(path)) continue;
    current = Mapping{reinterpret_cast<void*>(start), end - start, ours, path, perms};
  }
  finish();
  std::fclose(smaps);
}

PagedOut page_out() {
  PagedOut out;
  for_each_mapping(Which::Untouched, [&](const Mapping& m) {
    long before = resident_kib();
    (void)madvise(m.start, m.length, MADV_PAGEOUT);
    (void)madvise(m.start, m.length, MADV_RANDOM);
    (m.ours ? out.program_kib : out.libraries_kib) += before - resident_kib();
  });
  return out;
}

void read_ahead() {
  for_each_mapping(Which::All,
                   [](const Mapping& m) { (void)madvise(m.start, m.length, MADV_NORMAL); });
}

}  // namespace melvo::platform::code_pages
