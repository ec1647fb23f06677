/* Loaded into every process of a run (LD_PRELOAD): a WebKit web process started while the file
   named by TV_WEB_PROCESS_DIES_FLAG exists is killed (SIGKILL) before its main function runs, so
   before it can tell the application who it is. Every other process, and every web process
   started while the file is absent, runs as usual. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void die_if_asked(void) {
  const char* flag = getenv("TV_WEB_PROCESS_DIES_FLAG");
  if (flag == NULL || access(flag, F_OK) != 0) return;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* name = strrchr(exe, '/');
  if (name != NULL && strcmp(name + 1, "WebKitWebProcess") == 0) raise(SIGKILL);
}
