// vellrun's entry point: decides whether this process answers one setup
// option for the launcher or runs the game, then hands over to the boot loop.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plat_start.h"
#include "start/rt_boot.h"
#include "platform/rt_log.h"
#include "core/data/rt_paths.h"
#include "core/data/rt_version.h"
#include "setup/setup_cli.h"

RT_LOG_DEFINE(blog, "[boot] ")

namespace {

bool env_on(const char *name) {
  const char *v = getenv(name);
  return v && *v && strcmp(v, "0") != 0;
}

bool env_present(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// The "[info]" line, once per process tree: children of this process (a
// restart after a data-folder move) inherit the marker and stay quiet.
void log_info_once(void) {
  if (getenv("ZUVADAZIZA_INFO_LOGGED")) return;
  setenv("ZUVADAZIZA_INFO_LOGGED", "1", 1);
  plat_system sys = {};
  plat_system_info(&sys);
  char cores[64], memory[64];
  plat_core_text(&sys, cores, sizeof cores);
  plat_memory_text(&sys, memory, sizeof memory);
  fprintf(stderr, "[info] Vellmark Zazere %s, %s, %s%s, %s%s%s\n", corvhost_version(),
          sys.os[0] ? sys.os : "unknown OS", sys.cpu[0] ? sys.cpu : "unknown CPU", cores, memory,
          sys.package ? ", " : "", sys.package ? sys.package : "");
  fflush(stderr);
}

void log_reexec(void) {
  const char *tries = getenv("CORVHOST_REEXEC");
  if (!tries) return;
  const char *why = getenv("CORVHOST_REEXEC_WHY");
  if (!why) {
    blog("started again (try %s) (CORVHOST_REEXEC set by the caller)\n", tries);
  } else if (strcmp(why, "forced by CORVHOST_REEXEC_FORCE") == 0) {
    blog("started again (try %s): %s\n", tries, why);
  } else {
    blog("started again (try %s): the guest address range was in use%s%s\n", tries, *why ? ": " : "", why);
  }
}

// A bare argument names the game folder: its absolute path when it exists.
void take_folder(const char *arg, char *out, size_t size) {
  struct stat st;
  char abs[RT_RESOLVED_MAX];
  if (stat(arg, &st) == 0 && paths_absolute(arg, abs, sizeof abs) && strlen(abs) <= 259) {
    snprintf(out, size, "%s", abs);
  } else {
    snprintf(out, size, "%s", arg);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool setup = setup_cli_parse(argc, argv);
  plat_init();
  log_info_once();
  log_reexec();
  setvbuf(stderr, nullptr, _IONBF, 0);

  bool no_launcher = env_on("CORVHOST_NO_LAUNCHER");
  bool force_launcher = env_present("CORVHOST_FORCE_LAUNCHER");
  bool skip_start = (no_launcher || env_present("CORVHOST_INPUT")) && !force_launcher;
  bool export_request = false;
  char game_folder[RT_PATH_MAX] = "extracted";
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--play") == 0) {
      skip_start = true;
    } else if (strcmp(a, "--build-ios") == 0) {
      export_request = true;
      if (i + 1 < argc) i++;  // the export target is not used in this build
    } else if (a[0] == '-') {
      continue;
    } else {
      take_folder(a, game_folder, sizeof game_folder);
    }
  }

  // The setup command line answers on its output and ends: its caller (the
  // launcher, a script) reads the answer, and no window may wait for a
  // click meanwhile, display or not.
  if (setup) return rt_paths_init_answers_only() ? setup_cli_run() : setup_cli_run_without_root();
  rt_paths_init();
  if (export_request) {
    fprintf(stderr, "the iOS export isn't in this build of CORV Zazere\n");
    return 1;
  }
  if (!skip_start && no_launcher) {
    fprintf(stderr, "[main] CORVHOST_NO_LAUNCHER is set: not showing the start screen - exiting\n");
    exit(3);
  }
  return rt_boot_loop(game_folder, !skip_start, no_launcher);
}
