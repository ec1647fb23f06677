// A preloaded probe for scripts/gen-start-order.py: takes every access away from the given ranges of
// the executable, and on the first touch of each page records where it was (the file address) and
// when, then gives the page its access back. Only the executable named by TV_PROBE_EXE is probed
// (the variable is dropped for the processes it starts).
//   TV_PROBE_EXE=<path> TV_PROBE_OUT=<file> TV_PROBE_RANGES=<lo>-<hi>:<r|x>,... (hex file addresses)
// Records are two 64-bit words: the address and the time (CLOCK_REALTIME, ns).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRanges = 8 };
static struct {
  uintptr_t lo, hi;
  int prot;
} ranges[kMaxRanges];
static int range_count, out_fd = -1, installed;
static uintptr_t base;
static struct sigaction next_action;
static int (*real_sigaction)(int, const struct sigaction*, struct sigaction*);

static void on_fault(int sig, siginfo_t* info, void* context) {
  uintptr_t address = (uintptr_t)info->si_addr;
  for (int i = 0; i < range_count; i++) {
    if (address >= ranges[i].lo && address < ranges[i].hi) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      uint64_t record[2] = {address - base, (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec};
      if (write(out_fd, record, sizeof record) < 0) {
      }
      mprotect((void*)(address & ~(uintptr_t)4095), 4096, ranges[i].prot);
      return;
    }
  }
  if (next_action.sa_flags & SA_SIGINFO) {
    if (next_action.sa_sigaction) {
      next_action.sa_sigaction(sig, info, context);
      return;
    }
  } else if (next_action.sa_handler != SIG_DFL && next_action.sa_handler != SIG_IGN) {
    next_action.sa_handler(sig);
    return;
  }
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
}

// The program's own handlers for SIGSEGV come after the probe's.
int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  if (!real_sigaction)
    real_sigaction = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
  if (sig == SIGSEGV && installed) {
    if (old) *old = next_action;
    if (action) next_action = *action;
    return 0;
  }
  return real_sigaction(sig, action, old);
}

__attribute__((constructor)) static void start_probe(void) {
  const char *want = getenv("TV_PROBE_EXE"), *out = getenv("TV_PROBE_OUT"), *spec = getenv("TV_PROBE_RANGES");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!want || !out || !spec || n < 0) return;
  exe[n] = 0;
  if (strcmp(exe, want) != 0) return;
  unsetenv("LD_PRELOAD");
  unsetenv("TV_PROBE_EXE");
  out_fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out_fd < 0) return;
  base = ((struct link_map*)dlopen(NULL, RTLD_NOW))->l_addr;
  while (*spec && range_count < kMaxRanges) {
    unsigned long lo, hi;
    char kind;
    int used = 0;
    if (sscanf(spec, "%lx-%lx:%c%n", &lo, &hi, &kind, &used) != 3) break;
    ranges[range_count].lo = base + (lo & ~4095UL);  // every page the range overlaps
    ranges[range_count].hi = base + ((hi + 4095) & ~4095UL);
    ranges[range_count].prot = kind == 'x' ? PROT_READ | PROT_EXEC : PROT_READ;
    if (ranges[range_count].hi > ranges[range_count].lo) range_count++;
    spec += used;
    if (*spec == ',') spec++;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  real_sigaction = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
  real_sigaction(SIGSEGV, &action, &next_action);
  installed = 1;
  for (int i = 0; i < range_count; i++) mprotect((void*)ranges[i].lo, ranges[i].hi - ranges[i].lo, PROT_NONE);
}
