// Arbitrary bytes as main.npdm: the main thread's values are the file's own
// (priority byte 0x0E, stack size at 0x1C) or the defaults, never anything else.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "rt_npdm.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-npdm-fuzz-");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const std::string path = g_tmp.path + "/main.npdm";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  int prio = -1;
  uint32_t stack = 1;
  const bool ok = npdm_main_thread(path.c_str(), &prio, &stack);
  const bool valid = size >= 128 && memcmp(data, "META", 4) == 0;
  if (ok != valid) abort();
  if (ok) {
    uint32_t want;
    memcpy(&want, data + 0x1C, 4);
    if (prio != data[0x0E] || stack != want) abort();
  } else if (prio != 44 || stack != 0x100000) {
    abort();
  }
  return 0;
}
