// The module loader on damaged copies of the fixture's main module: the
// input is a list of byte edits (4-byte offset, then the new byte) applied
// to main with its segments stored plainly, so that edits reach the header,
// the MOD0 record, the dynamic section, relocations and symbols alike. An
// offset inside the file is that byte; a larger one (as most random words
// are) lands in the bytes the loader reads (the header, the start of the
// code with its MOD0 record, the read-only and data segments), not in the
// code, which holds nearly all of the file and which the loader never
// reads: so a damage of one table byte is a few thousand inputs away. Every
// damaged module must load or end in the loader's fatal error, which this
// target turns into a return; nothing may crash or write outside the image.
// The loader reserves the guest range: this target runs without ASan.
#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/loader/loader.h"
#include "platform/plat_mem.h"
#include "core/fatal/rt_fatal.h"
#include "core/loader/rt_lz4.h"
#include "module_bytes.h"
#include "support/test_tmp.h"

namespace {

jmp_buf g_fatal;
test_tmp_dir g_tmp("vell-loader-fuzz-");
std::vector<uint8_t> g_plain;  // main with plain segments
std::vector<uint32_t> g_read;  // file offsets of the bytes the loader reads

using module_bytes::plain;
using module_bytes::slurp;

bool setup() {
  if (g_tmp.path.empty() || (!g_lo && !plat_reserve_guest(GUEST_LO, GUEST_HI))) return false;
  const std::string exefs = std::string(VELL_FIXTURE_GAME_DIR) + "/exefs";
  for (const char *name : {"sdk", "subsdk0"}) {
    const std::vector<uint8_t> m = slurp(exefs + "/" + name);
    std::ofstream(g_tmp.path + "/" + name, std::ios::binary).write(reinterpret_cast<const char *>(m.data()), m.size());
  }
  const std::vector<uint8_t> main = slurp(exefs + "/main");
  if (main.size() < 0x100) return false;
  g_plain = plain(main);
  auto add = [](uint32_t from, uint32_t n) {
    for (uint32_t i = 0; i < n && from + i < g_plain.size(); i++) g_read.push_back(from + i);
  };
  add(0, 0x100);
  for (int s = 0; s < 3; s++) {
    const uint32_t foff = module_bytes::rd32(g_plain, 0x10 + 0x10 * s), size = module_bytes::rd32(g_plain, 0x18 + 0x10 * s);
    add(foff, s == 0 && size > 0x100 ? 0x100 : size);
  }
  return true;
}

}  // namespace

// The loader's fatal error, as the runtime reports it, ends this input only;
// the report's hooks, which the dispatch sets, have nothing to name.
extern "C" void rt_fatal_msg(const char *, ...) {}
extern "C" [[noreturn]] void rt_fatal_trace(void) { longjmp(g_fatal, 1); }
const char *(*rt_fatal_name_hook)(const void *, uint64_t *) = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setup();
  if (!ready) abort();
  std::vector<uint8_t> m = g_plain;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    uint32_t off;
    memcpy(&off, data + i, 4);
    m[off < m.size() ? off : g_read[(off - m.size()) % g_read.size()]] = data[i + 4];
  }
  const std::string path = g_tmp.path + "/main";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(m.data()), m.size());
  if (setjmp(g_fatal) == 0) loader_load(g_tmp.path.c_str());
  return 0;
}
