// The setup's check of an exefs folder on damaged copies of the fixture's
// modules: the first input byte picks the module to damage (main, sdk or
// subsdk0) and whether its segments are stored plainly or as the fixture
// has them; the rest is a list of byte edits (4-byte offset, then the new
// byte). The check places nothing in guest memory; it must answer "ok" or
// name the damaged file, and never crash. (The platform layer linked with
// the loader reserves the guest range before main, where AddressSanitizer
// keeps its shadow, so this target runs with UBSan only.)
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/loader/loader.h"
#include "core/loader/rt_lz4.h"
#include "module_bytes.h"
#include "support/test_tmp.h"

namespace {

jmp_buf g_fatal;
test_tmp_dir g_tmp("vell-loader-check-fuzz-");
const char *const k_names[3] = {"main", "sdk", "subsdk0"};
std::vector<uint8_t> g_files[3][2];  // as shipped, with plain segments

using module_bytes::plain;
using module_bytes::slurp;

bool setup() {
  if (g_tmp.path.empty()) return false;
  for (int i = 0; i < 3; i++) {
    g_files[i][0] = slurp(std::string(VELL_FIXTURE_GAME_DIR) + "/exefs/" + k_names[i]);
    if (g_files[i][0].size() < 0x100) return false;
    g_files[i][1] = plain(g_files[i][0]);
  }
  return true;
}

void put(const std::string &name, const std::vector<uint8_t> &m) {
  std::ofstream(g_tmp.path + "/" + name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(m.data()), std::streamsize(m.size()));
}

}  // namespace

// A fatal error of the loader's shared code would end this input only.
extern "C" void rt_fatal_msg(const char *, ...) {}
extern "C" [[noreturn]] void rt_fatal_trace(void) { longjmp(g_fatal, 1); }
const char *(*rt_fatal_name_hook)(const void *, uint64_t *) = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setup();
  if (!ready) abort();
  if (!size) return 0;
  const int which = data[0] % 3, form = (data[0] >> 2) & 1;
  for (int i = 0; i < 3; i++) put(k_names[i], g_files[i][0]);
  std::vector<uint8_t> m = g_files[which][form];
  for (size_t i = 1; i + 5 <= size; i += 5) {
    uint32_t off;
    memcpy(&off, data + i, 4);
    m[off % m.size()] = data[i + 4];
  }
  // A trailing byte count below 5 cuts the module short by that many kilobytes.
  const size_t cut = (size - 1) % 5;
  if (cut) m.resize(m.size() > cut * 1024 ? m.size() - cut * 1024 : 0);
  put(k_names[which], m);
  char msg[1300];
  if (setjmp(g_fatal) != 0) abort();  // the check answers; it never ends the process
  if (loader_check_exefs(g_tmp.path.c_str(), msg, sizeof msg)) {
    if (msg[0]) abort();
  } else if (!strstr(msg, " is damaged: ")) {
    abort();
  }
  return 0;
}
