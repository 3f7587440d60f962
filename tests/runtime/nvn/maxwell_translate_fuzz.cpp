// Random programs through maxwell_translate, with the compile gate as the
// oracle: a translation that succeeds must compile for Vulkan 1.3 and pass
// the SPIR-V validator. The input chooses the stage, options, heap mode,
// key and program header; the rest is instruction words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/maxwell.h"
#include "support/shader_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  static const int32_t stages[4] = {MAXWELL_STAGE_VS, MAXWELL_STAGE_FS, MAXWELL_STAGE_GS, MAXWELL_STAGE_CS};
  const int32_t stage = stages[data[0] & 3];
  const uint8_t opts = data[1], heap = data[2];
  const bool with_key = data[3] & 1;
  data += 4;
  size -= 4;
  maxwell_glsl_stack_vars = opts & 1;
  maxwell_glsl_push = (opts >> 1) & 1;
  maxwell_glsl_quad_deriv = (opts >> 2) & 1;
  maxwell_glsl_tint_branch = (opts >> 3) & 1;
  maxwell_glsl_fast_minmax = (opts >> 4) & 1;
  maxwell_push_cap = (opts >> 5) & 1 ? 64 : 16;
  maxwell_push_base = (opts >> 6) & 1 ? 64 : 0;
  maxwell_gmem_base = 0x7240000000ull;
  maxwell_gmem_size = 3u << 20;
  maxwell_gmem_chunk_shift = (heap & 3) == 1 || (heap & 3) == 2 ? 20 : 0;
  maxwell_gmem_lazy = (heap & 3) == 2;
  maxwell_gmem_mirror = (heap & 3) == 3;
  maxwell_gmem_fs_miss = (heap >> 2) & 1;

  shader_key key{};
  if (with_key && size >= sizeof key) {
    memcpy(&key, data, sizeof key);
    data += sizeof key;
    size -= sizeof key;
  }
  key.glsl = 1;
  const bool graphics = stage != MAXWELL_STAGE_CS;
  std::vector<uint8_t> code(graphics ? 128 : 0);
  if (graphics) {
    const size_t n = size < 80 ? size : 80;
    memcpy(code.data() + 48, data, n);
    data += n;
    size -= n;
  }
  const size_t words = size / 8;
  code.insert(code.end(), data, data + words * 8);
  const uint32_t limit = uint32_t(code.size());
  // A little constant data after the code.
  code.insert(code.end(), 64, 0x3F);
  maxwell_const_data = code.data() + limit;
  maxwell_const_size = 64;

  maxwell_result *r = maxwell_translate(code.data(), limit, stage, with_key ? &key : nullptr);
  std::string error;
  if (!shader_gate(r, nullptr, error)) {
    fprintf(stderr, "a translation that succeeded does not compile:\n%s\n", error.c_str());
    abort();
  }
  if (!r->glsl && !r->error[0]) {
    fprintf(stderr, "a failed translation without a failure text\n");
    abort();
  }
  maxwell_free(r);
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  return 0;
}
