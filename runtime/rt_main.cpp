// vellrun's entry point.
#include <cstdio>

#include "placeholders.h"
#include "rt_log.h"
#include "setup/rt_paths.h"
#include "setup/setup_version.h"

RT_LOG_DEFINE(blog, "[boot] ")

int main(int argc, char **argv) {
  if (setup_cli_parse(argc, argv)) return setup_cli_run();
  rt_paths_init();
  blog("CORV Zazere %s: no game to boot in this build yet\n", corvhost_version());
  return 0;
}
