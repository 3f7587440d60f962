/* Fault injection for the data-folder probe: every call that changes the file
 * system (making and removing names, linking, renaming, committing a file)
 * counts once it succeeded, and the one numbered VELL_KILL_AFTER ends the
 * process with SIGKILL right after it, as a crash or a pulled plug would.
 * VELL_FAKE_FREE gives the free bytes statvfs reports, for machines where a
 * small file system can't be mounted. These definitions take the place of the
 * C library's in the probe, so the runtime code under test calls them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static long g_kill_after = -1;
static long g_count;

void faults_arm(void) {
  const char *v = getenv("VELL_KILL_AFTER");
  g_kill_after = v && *v ? atol(v) : -1;
  g_count = 0;
}

static void changed(const char *what, const char *path) {
  if (g_kill_after < 0 || ++g_count != g_kill_after) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "[kill] after %s %s\n", what, path ? path : "");
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  kill(getpid(), SIGKILL);
}

#define REAL(name)                      \
  static __typeof__(name) *real_##name; \
  if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

int unlink(const char *path) {
  REAL(unlink);
  int r = real_unlink(path);
  if (r == 0) changed("unlink", path);
  return r;
}

int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat);
  int r = real_unlinkat(dirfd, path, flags);
  if (r == 0) changed("unlinkat", path);
  return r;
}

int rmdir(const char *path) {
  REAL(rmdir);
  int r = real_rmdir(path);
  if (r == 0) changed("rmdir", path);
  return r;
}

int mkdir(const char *path, mode_t mode) {
  REAL(mkdir);
  int r = real_mkdir(path, mode);
  if (r == 0) changed("mkdir", path);
  return r;
}

int link(const char *from, const char *to) {
  REAL(link);
  int r = real_link(from, to);
  if (r == 0) changed("link", to);
  return r;
}

int rename(const char *from, const char *to) {
  REAL(rename);
  int r = real_rename(from, to);
  if (r == 0) changed("rename", to);
  return r;
}

int fsync(int fd) {
  REAL(fsync);
  int r = real_fsync(fd);
  if (r == 0) changed("fsync", "");
  return r;
}

int statvfs(const char *path, struct statvfs *buf) {
  REAL(statvfs);
  int r = real_statvfs(path, buf);
  const char *fake = getenv("VELL_FAKE_FREE");
  if (r == 0 && fake && *fake) {
    buf->f_frsize = 4096;
    buf->f_bavail = strtoull(fake, NULL, 10) / 4096;
  }
  return r;
}
