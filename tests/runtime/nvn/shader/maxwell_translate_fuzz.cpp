// Random programs through maxwell_translate, with the compile gate as the
// oracle: a translation that succeeds must compile for Vulkan 1.3 and pass
// the SPIR-V validator, and one that fails must say why. The input chooses
// the stage, options, heap mode, key and program header; the rest is
// instruction words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/shader_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Five bytes of set-up, so that short inputs already reach every stage,
  // option and heap mode; then instruction words.
  if (size < 5) return 0;
  static const int32_t stages[4] = {MAXWELL_STAGE_VS, MAXWELL_STAGE_FS, MAXWELL_STAGE_GS, MAXWELL_STAGE_CS};
  const uint8_t setup = data[0], opts = data[1], h0 = data[2], h1 = data[3], k = data[4];
  data += 5;
  size -= 5;
  const int32_t stage = stages[setup & 3];
  const bool with_key = (setup >> 2) & 1;
  const int heap = (setup >> 3) & 3;
  maxwell_glsl_stack_vars = opts & 1;
  maxwell_glsl_push = (opts >> 1) & 1;
  maxwell_glsl_quad_deriv = (opts >> 2) & 1;
  maxwell_glsl_tint_branch = (opts >> 3) & 1;
  maxwell_glsl_fast_minmax = (opts >> 4) & 1;
  maxwell_push_cap = (opts >> 5) & 1 ? 64 : 16;
  maxwell_push_base = (opts >> 6) & 1 ? 64 : 0;
  maxwell_gmem_base = 0x7240000000ull;
  maxwell_gmem_size = 3u << 20;
  maxwell_gmem_chunk_shift = heap == 1 || heap == 2 ? 20 : 0;
  maxwell_gmem_lazy = heap == 2;
  maxwell_gmem_mirror = heap == 3;
  maxwell_gmem_fs_miss = (setup >> 5) & 1;

  // The key: colour target and attribute classes, position fix-ups and
  // integer texture slots from one byte.
  shader_key key{};
  for (int t = 0; t < 4; t++) key.target_class[t] = key.attr_class[t] = uint8_t((k >> (2 * t)) & 3) % 3;
  key.depth_fix = k & 1;
  key.flip_y = (k >> 1) & 1;
  key.flip_x = (k >> 2) & 1;
  key.prev_outputs = 0x0F0Fu * h1;
  key.tex_uint = k & 0x55;
  key.tex_sint = k & 0xAA;
  key.glsl = 1;

  // The header: the fragment colour targets and depth, or the geometry
  // topology, vertex count and invocations.
  const bool graphics = stage != MAXWELL_STAGE_CS;
  std::vector<uint8_t> code(graphics ? 128 : 0);
  if (stage == MAXWELL_STAGE_FS) {
    const uint32_t targets = uint32_t(h0) | uint32_t(h1) << 8 | uint32_t(h0 ^ h1) << 24;
    const uint32_t depth = (setup >> 6) & 1 ? 2u : 0u;
    memcpy(code.data() + 120, &targets, 4);
    memcpy(code.data() + 124, &depth, 4);
  } else if (stage == MAXWELL_STAGE_GS) {
    code[63] = h0 & 0xF;
    const uint32_t vertices = uint32_t(h1) + ((setup >> 7) & 1 ? 0x100u : 0u);
    const uint32_t invocations = uint32_t((setup >> 6) & 3) << 24;
    memcpy(code.data() + 64, &vertices, 4);
    memcpy(code.data() + 56, &invocations, 4);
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
