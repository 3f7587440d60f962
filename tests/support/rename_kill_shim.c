/* Fault injection for a real process (vellrun, a test probe), preloaded: the rename numbered
 * VELL_KILL_RENAME_AT among those whose source or target path holds the text
 * VELL_KILL_RENAME_MATCH ends the process with SIGKILL right after it
 * succeeded, as a crash or a pulled plug would; "[kill] after rename <from>
 * -> <to>" goes to standard error first.
 * VELL_STOP_RENAME_AT and VELL_STOP_RENAME_MATCH hold it still instead, as a
 * process the scheduler or a debugger stopped there would be: SIGSTOP after
 * "[stop] after rename <from> -> <to>". A test waits for the stop (waitpid
 * with WUNTRACED), does what it means to do meanwhile and lets the process go
 * on with SIGCONT. Without the variables every rename is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long g_count[2];

static void signal_at(int which, const char *from, const char *to) {
  static const char *const at_var[2] = {"VELL_KILL_RENAME_AT", "VELL_STOP_RENAME_AT"};
  static const char *const match_var[2] = {"VELL_KILL_RENAME_MATCH", "VELL_STOP_RENAME_MATCH"};
  const char *at = getenv(at_var[which]), *match = getenv(match_var[which]);
  if (!at || !*at || !match || !*match) return;
  if (!strstr(from, match) && !strstr(to, match)) return;
  if (__atomic_add_fetch(&g_count[which], 1, __ATOMIC_SEQ_CST) != atol(at)) return;
  char line[8400];
  int n = snprintf(line, sizeof line, "[%s] after rename %s -> %s\n", which ? "stop" : "kill", from, to);
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  kill(getpid(), which ? SIGSTOP : SIGKILL);
}

static void renamed(const char *from, const char *to) {
  signal_at(0, from, to);
  signal_at(1, from, to);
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
