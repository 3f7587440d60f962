// Arbitrary bytes as main.npdm: the main thread's values are the file's own
// (priority byte 0x0E, stack size at 0x1C) or the defaults, never anything
// else; the program id is the one at 0x10 of the ACI0 section the header's
// word at 0x70 points to, or 0 when the header, the offset or a magic is
// wrong.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/loader/rt_npdm.h"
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
  uint64_t id = 0;
  if (valid) {
    int32_t aci;
    memcpy(&aci, data + 0x70, 4);
    if (aci >= 0 && uint64_t(aci) + 24 <= size && memcmp(data + aci, "ACI0", 4) == 0) memcpy(&id, data + aci + 0x10, 8);
  }
  if (npdm_read_program_id(path.c_str()) != id) abort();
  return 0;
}
