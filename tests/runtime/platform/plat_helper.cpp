// A small program the platform tests start as a real child process. Its
// first argument picks what it does; see each mode below.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat_files.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"
#include "platform/plat_start.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(tlog, "[t] ")

namespace {

// Writes text to a file under a temporary name and renames it, so that a
// waiting test never reads half of it.
void publish_file(const char *path, const std::string &text) {
  std::string tmp = std::string(path) + ".part";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) _exit(90);
  fputs(text.c_str(), f);
  fclose(f);
  if (rename(tmp.c_str(), path) != 0) _exit(91);
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

std::string self_path() {
  char exe[4096];
  if (!plat_exe_path(exe, sizeof exe)) _exit(92);
  return exe;
}

// "run CODE [hold READY] [exec] [swap] [terminate]": a runtime start-up.
int run(int argc, char **argv) {
  int code = atoi(argv[2]);
  plat_init();
  bool child = getenv("PLAT_T_CHILD") != nullptr;
  const char *env = getenv("ZUVADAZIZA_LOG_FILE");
  tlog("%s %d env=%s\n", child ? "child" : "run", int(getpid()), env ? env : "");
  if (child) return code;
  bool terminate = false;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "hold") == 0 && i + 1 < argc) {
      publish_file(argv[++i], plat_log_path());
      wait_forever();
    } else if (strcmp(argv[i], "exec") == 0) {
      setenv("PLAT_T_CHILD", "1", 1);
      plat_exec(nullptr);
      return 99;
    } else if (strcmp(argv[i], "swap") == 0) {
      // What a file system without hard links leaves: game.log holds only
      // the tag line.
      std::string latest = plat_log_latest();
      std::string tmp = latest + ".swap";
      FILE *f = fopen(tmp.c_str(), "w");
      fputs(plat_log_tag(), f);
      fclose(f);
      rename(tmp.c_str(), latest.c_str());
      tlog("after swap\n");
    } else if (strcmp(argv[i], "terminate") == 0) {
      terminate = true;
    }
  }
  if (terminate) plat_terminate(code);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "signal" && argc > 2) {
    int sig = atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
    return 65;
  }
  if (mode == "sleep") wait_forever();
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) printf("<%s>\n", argv[i]);
    return 0;
  }
  if ((mode == "grandchild" || mode == "grandchild-exit") && argc > 2) {
    pid_t g = fork();
    if (g == 0) wait_forever();
    publish_file(argv[2], std::to_string(g));
    if (mode == "grandchild-exit") return 0;
    wait_forever();
  }
  if (mode == "spawner" && argc > 2) {
    std::string self = self_path();
    const char *args[] = {self.c_str(), "sleep", nullptr};
    plat_proc *p = plat_spawn(args, nullptr, false);
    if (!p) return 93;
    publish_file(argv[2], std::to_string(plat_proc_pid(p)));
    wait_forever();
  }
  if (mode == "fds") {
    // What a spawned child inherits: its group, its descriptors, its
    // standard input and its SIGPIPE handling.
    printf("leader=%d\n", getpgrp() == getpid() ? 1 : 0);
    struct stat in, nul;
    printf("stdin-null=%d\n",
           fstat(0, &in) == 0 && stat("/dev/null", &nul) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == nul.st_rdev);
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    printf("sigpipe-default=%d\n", sa.sa_handler == SIG_DFL ? 1 : 0);
    std::string fds;
    DIR *d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + ",";
    }
    closedir(d);
    printf("fds=%s\n", fds.c_str());
    fflush(stdout);
    fprintf(stderr, "to-stderr\n");
    return 0;
  }
  if (mode == "exec-args" && argc > 2) {
    std::string self = self_path();
    const char *args[] = {self.c_str(), "exit", argv[2], nullptr};
    plat_exec(args);
    return 99;
  }
  if (mode == "reexec" && argc > 2) {
    // The restarted process sees the same arguments and reports through
    // its exit code, which the first one must pass on.
    if (getenv("PLAT_T_CHILD")) {
      int v = atoi(argv[2]);
      if (v < 0) {
        signal(-v, SIG_DFL);
        raise(-v);
      }
      return v;
    }
    setenv("PLAT_T_CHILD", "1", 1);
    plat_exec(nullptr);
    return 99;
  }
  if (mode == "run" && argc > 2) return run(argc, argv);
  return 64;
}
