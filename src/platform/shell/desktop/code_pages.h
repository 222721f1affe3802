#pragma once
// Code and read-only data the host hands back while it sits in the tray: the pages of its own
// program and of the libraries that only the window's calls ran. The kernel reads them back from
// their files when they run again, and leaves alone the pages another process maps too.
#include <cstddef>
#include <functional>
#include <string>

namespace melvo::platform::code_pages {

// This process's resident memory in KiB; 0 when it cannot be read.
long resident_kib();

// Starts a new span of "what has run since": the kernel forgets which pages were touched. False
// where it cannot; then every page counts as touched and no library is handed back.
bool forget_touched();

struct Mapping {
  void* start = nullptr;
  std::size_t length = 0;
  bool ours = false;  // the program's own file
  std::string path;
  std::string perms;  // as /proc/self/maps prints them: "r-xp"
};

enum class Which {
  All,        // the program's read-only mappings and those of libraries off the playback path
  Untouched,  // of those, the program's and the libraries' not touched since forget_touched()
};

// Calls `fn` for each read-only mapping of the program's file and of the libraries off the
// playback path (GStreamer and its plugins, GLib, the C and C++ runtimes, what fetches the
// stream); with Which::Untouched only the libraries none of whose pages ran since
// forget_touched(): a playing stream's decoder, sound-server client or TLS library runs many times
// a second, so a second after forget_touched() it is never among them.
void for_each_mapping(Which which, const std::function<void(const Mapping&)>& fn);

struct PagedOut {
  long program_kib = 0;
  long libraries_kib = 0;
};

// Hands back the program's code and the untouched libraries', and asks for them to be read back a
// page at a time (the tray runs little of them; reading ahead would bring their neighbours back
// too). Newer kernels (6.18 here) read executable mappings ahead all the same, and every fault maps
// the 64 KiB around it from the page cache, so code comes back in 64 KiB steps.
PagedOut page_out();

// A window coming back runs much of it at once: read ahead again.
void read_ahead();

}  // namespace melvo::platform::code_pages
