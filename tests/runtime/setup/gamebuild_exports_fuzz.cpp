// Arbitrary bytes as the game library the export check reads: the ELF
// reader either refuses the file with a reason or gives its dynamic names,
// never reading outside the file; the check of the file against itself
// passes exactly when every name it needs is one it defines, and otherwise
// says what is missing.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "setup/gamebuild_exports.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-elf-fuzz-");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const std::string path = g_tmp.path + "/lib.so";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  std::vector<std::string> defined, needed;
  std::string why;
  const bool ok = elf_dynamic_names(path.c_str(), &defined, &needed, &why);
  if (!ok && why.empty()) abort();
  char missing[512] = "";
  const bool all = gamebuild_check_exports(path.c_str(), path.c_str(), missing, sizeof missing);
  if (!ok) {
    if (all || !missing[0]) abort();
    return 0;
  }
  const std::unordered_set<std::string> have(defined.begin(), defined.end());
  bool want = true;
  for (const std::string &n : needed) want = want && have.count(n);
  if (all != want || (!all && !missing[0])) abort();
  return 0;
}
