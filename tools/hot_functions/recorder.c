// Loaded with LD_PRELOAD into a build made with -finstrument-functions: from MELVO_HOT_FROM seconds
// after melvo starts, for MELVO_HOT_FOR seconds, it notes every function melvo enters and how often,
// then writes them to MELVO_HOT_OUT ("file offset count" per line). Other programs are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SLOTS (1u << 17)  // several times the functions one build has
#define QUIET __attribute__((no_instrument_function))

static _Atomic uintptr_t entered[SLOTS];
static _Atomic uint32_t times[SLOTS];
static _Atomic int recording;

QUIET void __cyg_profile_func_enter(void *fn, void *site) {
  (void)site;
  if (!atomic_load_explicit(&recording, memory_order_relaxed)) return;
  uintptr_t key = (uintptr_t)fn;
  for (uint32_t i = (uint32_t)((key >> 4) * 2654435761u) & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
    uintptr_t seen = atomic_load_explicit(&entered[i], memory_order_relaxed);
    if (seen == 0 && atomic_compare_exchange_strong(&entered[i], &seen, key)) seen = key;
    if (seen == key) {
      atomic_fetch_add_explicit(&times[i], 1, memory_order_relaxed);
      return;
    }
  }
}

QUIET void __cyg_profile_func_exit(void *fn, void *site) { (void)fn, (void)site; }

QUIET static void *record(void *unused) {
  (void)unused;
  sleep((unsigned)atoi(getenv("MELVO_HOT_FROM")));
  atomic_store(&recording, 1);
  sleep((unsigned)atoi(getenv("MELVO_HOT_FOR")));
  atomic_store(&recording, 0);
  FILE *out = fopen(getenv("MELVO_HOT_OUT"), "w");
  if (!out) return NULL;
  for (uint32_t i = 0; i < SLOTS; ++i) {
    Dl_info info = {0};
    uintptr_t fn = entered[i];
    if (fn && dladdr((void *)fn, &info) && info.dli_fname)
      fprintf(out, "%s %lx %u\n", info.dli_fname, (unsigned long)(fn - (uintptr_t)info.dli_fbase), times[i]);
  }
  fclose(out);
  return NULL;
}

QUIET __attribute__((constructor)) static void start(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || !getenv("MELVO_HOT_OUT") || !getenv("MELVO_HOT_FROM") || !getenv("MELVO_HOT_FOR")) return;
  exe[n] = 0;
  const char *name = strrchr(exe, '/');
  if (strcmp(name ? name + 1 : exe, "melvo") != 0) return;
  pthread_t thread;
  if (pthread_create(&thread, NULL, record, NULL) == 0) pthread_detach(thread);
}
