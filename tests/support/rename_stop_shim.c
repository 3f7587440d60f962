/* Fault injection for a real process, preloaded: holds it still right after
 * one of its renames, as a process the scheduler or a debugger stopped there
 * would be. The rename numbered VELL_STOP_RENAME_AT among those whose source
 * or target path holds the text VELL_STOP_RENAME_MATCH stops the process with
 * SIGSTOP right after it succeeded; "[stop] after rename <from> -> <to>" goes
 * to standard error first. A test waits for the stop (waitpid with
 * WUNTRACED), does what it means to do meanwhile and lets the process go on
 * with SIGCONT. Without the variables every rename is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long g_count;

static void renamed(const char *from, const char *to) {
  const char *at = getenv("VELL_STOP_RENAME_AT"), *match = getenv("VELL_STOP_RENAME_MATCH");
  if (!at || !*at || !match || !*match) return;
  if (!strstr(from, match) && !strstr(to, match)) return;
  if (__atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST) != atol(at)) return;
  char line[8400];
  int n = snprintf(line, sizeof line, "[stop] after rename %s -> %s\n", from, to);
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  kill(getpid(), SIGSTOP);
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
