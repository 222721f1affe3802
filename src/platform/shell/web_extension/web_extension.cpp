// Melvo's web process extension: loaded by WebKit into the window's web process, from the folder
// beside the program (never from one others can write: the window's process checks). It does one
// thing: when the window's process says the window has been minimised for a while, it lets go of
// what the page can rebuild (WebKit's caches, compiled script, the garbage the script heap holds)
// and hands free heap pages back to the system.
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <string_view>

#include "platform/shell/web_extension/memory_release.h"

namespace {

using melvo::platform::web_extension::anonymous_kib;
using melvo::platform::web_extension::kReleaseMemory;

// WebKit's own memory release, the one its memory-pressure monitor runs under critical pressure:
// caches, decoded images, compiled code, a full garbage collection, then its allocator's and the
// C heap's free pages back to the system. WebKitGTK offers no public call for it, so it is looked
// up by name in JavaScriptCore's exports; a WebKit without it leaves only the C heap trim.
using Singleton = void* (*)();
using ReleaseMemory = void (*)(void* handler, bool critical, bool synchronous);

bool release_webkit_memory() {
  static auto singleton = reinterpret_cast<Singleton>(
      dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
  static auto release = reinterpret_cast<ReleaseMemory>(
      dlsym(RTLD_DEFAULT,
            "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"));
  if (!singleton || !release) return false;
  release(singleton(), true, true);
  return true;
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string_view(name) != kReleaseMemory) return FALSE;
  guint64 before = anonymous_kib();
  auto start = std::chrono::steady_clock::now();
  bool webkit = release_webkit_memory();
  malloc_trim(0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  guint64 after = anonymous_kib();
  std::string reply_name(kReleaseMemory);
  webkit_user_message_send_reply(
      message, webkit_user_message_new(reply_name.c_str(),
                                       g_variant_new("(ttub)", before, after,
                                                     static_cast<guint32>(took.count()), webkit)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
