// A program that links the guest range and reports what it found, for the
// re-exec tests: one line on standard output, then the exit code given as the
// first argument ("signal" ends it with SIGTERM instead).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plat_mem.h"

int main(int argc, char **argv) {
  const char *r = getenv("CORVHOST_REEXEC");
  const char *w = getenv("CORVHOST_REEXEC_WHY");
  printf("reserved=%d lo=%llx hi=%llx reexec=%s why=%s args=", g_guest_reserved ? 1 : 0,
         (unsigned long long)g_lo, (unsigned long long)g_hi, r ? r : "(unset)", w ? w : "(unset)");
  for (int i = 1; i < argc; i++) printf("[%s]", argv[i]);
  printf("\n");
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "signal") == 0) raise(SIGTERM);
  return argc > 1 ? atoi(argv[1]) : 0;
}
