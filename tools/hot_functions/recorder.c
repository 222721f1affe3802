// Loaded with LD_PRELOAD into a build made with -finstrument-functions: from MELVO_HOT_FROM seconds
// after melvo starts, for MELVO_HOT_FOR seconds, it notes every function melvo runs (enters, or is
// inside of while its thread works), how often it was entered and in how many different seconds it
// ran, then writes them to MELVO_HOT_OUT ("file offset count seconds" per line). Other programs are
// left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SLOTS (1u << 17)  // several times the functions one build has
#define QUIET __attribute__((no_instrument_function))

static _Atomic uintptr_t entered[SLOTS];
static _Atomic uint32_t times[SLOTS];
// What wakes up every second and what runs once a minute are told apart by how many seconds they
// ran in, not by how many calls a single busy moment made.
static _Atomic uint32_t last_second[SLOTS];
static _Atomic uint32_t seconds[SLOTS];
static _Atomic int recording;

// The functions each thread is inside. A loop that was entered before the recording began (a
// thread's main loop, a task that runs for the life of the process) runs its body on every wake-up
// without ever being entered again: it counts in each second its thread does something.
#define DEPTH 512
static __thread void *stack[DEPTH];
static __thread unsigned depth;
static __thread uint32_t stack_second;

QUIET static uint32_t this_second(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return (uint32_t)now.tv_sec + 1;  // 0 is "never"
}

QUIET static void note(void *fn, uint32_t second, uint32_t calls) {
  uintptr_t key = (uintptr_t)fn;
  for (uint32_t i = (uint32_t)((key >> 4) * 2654435761u) & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
    uintptr_t seen = atomic_load_explicit(&entered[i], memory_order_relaxed);
    if (seen == 0 && atomic_compare_exchange_strong(&entered[i], &seen, key)) seen = key;
    if (seen == key) {
      atomic_fetch_add_explicit(&times[i], calls, memory_order_relaxed);
      if (atomic_exchange_explicit(&last_second[i], second, memory_order_relaxed) != second)
        atomic_fetch_add_explicit(&seconds[i], 1, memory_order_relaxed);
      return;
    }
  }
}

QUIET void __cyg_profile_func_enter(void *fn, void *site) {
  (void)site;
  if (depth < DEPTH) stack[depth] = fn;
  ++depth;
  if (!atomic_load_explicit(&recording, memory_order_relaxed)) return;
  uint32_t second = this_second();
  if (stack_second != second) {
    stack_second = second;
    for (unsigned i = 0; i + 1 < depth && i < DEPTH; ++i) note(stack[i], second, 0);
  }
  note(fn, second, 1);
}

QUIET void __cyg_profile_func_exit(void *fn, void *site) {
  (void)site;
  // An exit without its enter (a thread started inside a function) is ignored.
  for (unsigned d = depth; d > 0; --d) {
    if (d > DEPTH || stack[d - 1] == fn) {
      depth = d - 1;
      return;
    }
  }
}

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
      fprintf(out, "%s %lx %u %u\n", info.dli_fname, (unsigned long)(fn - (uintptr_t)info.dli_fbase), times[i],
              seconds[i]);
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
