/* A stand-in for vellrun (and for make and xdg-open, by the name it is
 * started under), scripted through the folder that FAKE_DIR names.
 *
 * Key of a run: "make_gen", "make_runtime" (last argument ends in
 * "/build/vellrun") or "make_all" when started as make; "xdg_open" as
 * xdg-open; "scripts_setup" and "scripts_build" as a checkout's
 * scripts/setup and scripts/build; otherwise the first argument that starts with "--", without the
 * dashes and with "-" turned into "_" ("setup", "rebuild_code", "play"), or
 * "none".
 *
 * Each run writes FAKE_DIR/run-<key>-<pid>.txt (start time, pid, process group,
 * session, working folder, every argument, the whole environment), appends
 * "pid <n>" for itself and every grandchild to FAKE_DIR/pids.txt, then
 * follows FAKE_DIR/<key>.script line by line (none: exit 0):
 *   out TEXT       TEXT and a line feed on standard output (flushed)
 *   outhex HEX     the bytes of HEX and a line feed on standard output
 *   err TEXT       TEXT and a line feed on standard error
 *   sleep MS       sleep
 *   child MODE     start a grandchild that sleeps until killed (its pid goes
 *                  into the run's record as "child <n>"); MODE "same"
 *                  keeps this process group, "group" leads its own group,
 *                  "group_pdeath" also dies with this process (as the
 *                  runtime starts its build tools)
 *   touch NAME     create FAKE_DIR/NAME (tells the test a point was reached)
 *   wait NAME      wait (60 s at most) until FAKE_DIR/NAME exists
 *   write PATH T   write T to PATH (relative to the working folder)
 *   mkdir PATH     create a folder (relative to the working folder)
 *   exit N         end with exit code N
 *   signal N       end by signal N
 *   hang           sleep until killed
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static char g_dir[PATH_MAX];

static void append_line(const char *name, const char *text) {
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", g_dir, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t n = strlen(text);
  if (write(fd, text, n) != (ssize_t)n) {
  }
  close(fd);
}

static void note_pid(pid_t pid) {
  char line[64];
  snprintf(line, sizeof line, "pid %d\n", (int)pid);
  append_line("pids.txt", line);
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static int exists(const char *name) {
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", g_dir, name);
  return access(path, F_OK) == 0;
}

static char g_record[128];

/* Returns once the grandchild has recorded itself, so that a later "touch"
 * tells the test that the whole tree is known. */
static void start_child(const char *mode) {
  pid_t parent = getpid();
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_t pid = fork();
  if (pid > 0) {
    char line[64], c;
    close(ready[1]);
    while (read(ready[0], &c, 1) < 0) {
    }
    close(ready[0]);
    snprintf(line, sizeof line, "child %d\n", (int)pid);
    append_line(g_record, line);
  }
  if (pid != 0) return;
  close(ready[0]);
  if (strcmp(mode, "group") == 0 || strcmp(mode, "group_pdeath") == 0) setpgid(0, 0);
  if (strcmp(mode, "group_pdeath") == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
  }
  note_pid(getpid());
  if (write(ready[1], "x", 1) != 1) {
  }
  close(ready[1]);
  for (;;) pause();
}

static void key_of(int argc, char **argv, char *key, size_t size) {
  const char *base = strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  if (strcmp(base, "make") == 0) {
    const char *last = argc > 1 ? argv[argc - 1] : "";
    size_t n = strlen(last), t = strlen("/build/vellrun");
    const char *what = strcmp(last, "gen") == 0 ? "gen" : (n >= t && strcmp(last + n - t, "/build/vellrun") == 0) ? "runtime" : "all";
    snprintf(key, size, "make_%s", what);
    return;
  }
  if (strcmp(base, "xdg-open") == 0) {
    snprintf(key, size, "xdg_open");
    return;
  }
  if (strcmp(base, "setup") == 0 || strcmp(base, "build") == 0) {
    snprintf(key, size, "scripts_%s", base);
    return;
  }
  snprintf(key, size, "none");
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--", 2) != 0) continue;
    snprintf(key, size, "%s", argv[i] + 2);
    for (char *p = key; *p; p++)
      if (*p == '-') *p = '_';
    return;
  }
}

int main(int argc, char **argv) {
  const char *dir = getenv("FAKE_DIR");
  if (!dir) return 99;
  snprintf(g_dir, sizeof g_dir, "%s", dir);
  char key[64];
  key_of(argc, argv, key, sizeof key);

  char *name = g_record, buf[8192];
  snprintf(name, sizeof g_record, "run-%s-%d.txt", key, (int)getpid());
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  snprintf(buf, sizeof buf, "started %020lld\npid %d\npgid %d\nsid %d\ncwd %s\n",
           (long long)now.tv_sec * 1000000000LL + now.tv_nsec, (int)getpid(), (int)getpgrp(), (int)getsid(0), cwd);
  append_line(name, buf);
  for (int i = 0; i < argc; i++) {
    snprintf(buf, sizeof buf, "arg %s\n", argv[i]);
    append_line(name, buf);
  }
  for (char **e = environ; *e; e++) {
    snprintf(buf, sizeof buf, "env %s\n", *e);
    append_line(name, buf);
  }
  /* Which descriptors stayed open, and whether 1 and 2 share one file. */
  struct stat o, e2;
  if (fstat(1, &o) == 0 && fstat(2, &e2) == 0) {
    snprintf(buf, sizeof buf, "stdout_is_stderr %d\n", o.st_dev == e2.st_dev && o.st_ino == e2.st_ino);
    append_line(name, buf);
  }
  for (int fd = 3; fd < 64; fd++)
    if (fcntl(fd, F_GETFD) >= 0) {
      snprintf(buf, sizeof buf, "open_fd %d\n", fd);
      append_line(name, buf);
    }
  note_pid(getpid());

  char script[PATH_MAX + 80];
  snprintf(script, sizeof script, "%s/%s.script", g_dir, key);
  FILE *f = fopen(script, "r");
  if (!f) return 0;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    char *arg = strchr(line, ' ');
    if (arg) *arg++ = 0;
    else arg = line + strlen(line);
    if (strcmp(line, "out") == 0) {
      printf("%s\n", arg);
      fflush(stdout);
    } else if (strcmp(line, "outhex") == 0) {
      for (char *p = arg; p[0] && p[1]; p += 2) {
        char hex[3] = {p[0], p[1], 0};
        putchar((int)strtol(hex, NULL, 16));
      }
      putchar('\n');
      fflush(stdout);
    } else if (strcmp(line, "err") == 0) {
      fprintf(stderr, "%s\n", arg);
    } else if (strcmp(line, "sleep") == 0) {
      sleep_ms(atol(arg));
    } else if (strcmp(line, "child") == 0) {
      start_child(arg);
    } else if (strcmp(line, "touch") == 0) {
      append_line(arg, "");
    } else if (strcmp(line, "wait") == 0) {
      for (int i = 0; i < 6000 && !exists(arg); i++) sleep_ms(10);
    } else if (strcmp(line, "write") == 0) {
      char *text = strchr(arg, ' ');
      if (text) *text++ = 0;
      FILE *w = fopen(arg, "w");
      if (w) {
        fputs(text ? text : "", w);
        fclose(w);
      }
    } else if (strcmp(line, "mkdir") == 0) {
      mkdir(arg, 0755);
    } else if (strcmp(line, "exit") == 0) {
      fflush(stdout);
      return atoi(arg);
    } else if (strcmp(line, "signal") == 0) {
      fflush(stdout);
      signal(atoi(arg), SIG_DFL);
      raise(atoi(arg));
    } else if (strcmp(line, "hang") == 0) {
      for (;;) pause();
    }
  }
  fclose(f);
  return 0;
}
