/* Fault injection for a real process (vellrun, a test probe), preloaded: the rename numbered
 * VELL_KILL_RENAME_AT among those whose source or target path holds the text
 * VELL_KILL_RENAME_MATCH ends the process with SIGKILL right after it
 * succeeded, as a crash or a pulled plug would; "[kill] after rename <from>
 * -> <to>" goes to standard error first. Without the variables every rename
 * is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long g_count;

static void renamed(const char *from, const char *to) {
  const char *at = getenv("VELL_KILL_RENAME_AT"), *match = getenv("VELL_KILL_RENAME_MATCH");
  if (!at || !*at || !match || !*match) return;
  if (!strstr(from, match) && !strstr(to, match)) return;
  if (__atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST) != atol(at)) return;
  char line[8400];
  int n = snprintf(line, sizeof line, "[kill] after rename %s -> %s\n", from, to);
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  kill(getpid(), SIGKILL);
}

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  int r = real(from, to);
  if (r == 0) renamed(from, to);
  return r;
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  int r = real(fromfd, from, tofd, to);
  if (r == 0) renamed(from, to);
  return r;
}
