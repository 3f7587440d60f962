// Runs the data-root choice as the runtime does at start-up and reports it.
#include <unistd.h>

#include <cstdio>

#include "core/data/rt_paths.h"

int main() {
  rt_paths_init();
  char cwd[4096];
  const char *fixed = rt_data_root_fixed();
  printf("root=%s\ncwd=%s\ndev=%d\nfixed=%s\n", rt_data_root(), getcwd(cwd, sizeof cwd) ? cwd : "?",
         rt_dev_mode(), fixed ? fixed : "-");
  return 0;
}
