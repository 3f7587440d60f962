// Arbitrary bytes as exefs/main.npdm, read by both of its readers: the
// launcher's check of a picked folder and the runtime's, which the setup
// asks. Neither reads outside the file, and for a file of at least the
// 128-byte header they agree on the program id (the runtime's 0 standing
// for none).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "gate_folder.h"
#include "core/loader/rt_npdm.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-program-id-fuzz-");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const std::string path = g_tmp.path + "/main.npdm";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  const std::optional<uint64_t> launcher = npdm_program_id(std::string(reinterpret_cast<const char *>(data), size));
  const uint64_t setup = npdm_read_program_id(path.c_str());
  if (size >= 128 && setup != launcher.value_or(0)) abort();
  if (size < 128 && setup != 0) abort();
  return 0;
}
