/* Preloaded into the re-exec probe: before the program's own constructors run
 * it takes part of the guest range, the way a foreign module or mapping would,
 * and appends one line per run to a log so a test can count the runs.
 *
 *   VELL_SHIM_MODE  anon (read-write), none (no access), file (a mapping of
 *                   VELL_SHIM_FILE), module (a mapping of this library's own
 *                   file), or unset to take nothing
 *   VELL_SHIM_ADDR  address to take (hex), default 0x7000000000
 *   VELL_SHIM_LOG   file that gets "reexec=<v> why=<v>" per run
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void shim_log(void) {
  const char *path = getenv("VELL_SHIM_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char *r = getenv("CORVHOST_REEXEC");
  const char *w = getenv("CORVHOST_REEXEC_WHY");
  char line[512];
  int n = snprintf(line, sizeof line, "reexec=%s why=%s\n", r ? r : "(unset)", w ? w : "(unset)");
  if (n > 0) {
    ssize_t wr = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    (void)wr;
  }
  close(fd);
}

static void *take(void *at, const char *mode) {
  const int fixed = MAP_PRIVATE | MAP_FIXED_NOREPLACE;
  if (strcmp(mode, "anon") == 0)
    return mmap(at, 0x10000, PROT_READ | PROT_WRITE, fixed | MAP_ANONYMOUS, -1, 0);
  if (strcmp(mode, "none") == 0) return mmap(at, 0x10000, PROT_NONE, fixed | MAP_ANONYMOUS, -1, 0);
  const char *path = NULL;
  Dl_info info;
  if (strcmp(mode, "file") == 0) path = getenv("VELL_SHIM_FILE");
  else if (strcmp(mode, "module") == 0 && dladdr((void *)&take, &info)) path = info.dli_fname;
  if (!path) return MAP_FAILED;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MAP_FAILED;
  void *p = mmap(at, 0x1000, PROT_READ, fixed, fd, 0);
  close(fd);
  return p;
}

__attribute__((constructor)) static void shim_init(void) {
  shim_log();
  const char *mode = getenv("VELL_SHIM_MODE");
  if (!mode || !*mode) return;
  const char *addr = getenv("VELL_SHIM_ADDR");
  void *at = (void *)(uintptr_t)(addr && *addr ? strtoull(addr, NULL, 16) : 0x7000000000ull);
  if (take(at, mode) != at) {
    fprintf(stderr, "shim: could not take %p as %s\n", at, mode);
    _exit(99);
  }
}
