// What the shader I/O tests share: a translation result owned for a scope,
// translating hand-assembled instructions with a header and constant data,
// and the translator globals put back to the runtime's defaults.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "maxwell_io_asm.h"

struct io_owned {
  maxwell_result *r = nullptr;
  explicit io_owned(maxwell_result *res) : r(res) {}
  io_owned(const io_owned &) = delete;
  ~io_owned() { maxwell_free(r); }
  std::string text() const { return r->glsl ? r->glsl : ""; }
};

// Translates the instructions for a stage; `consts` become the stage's
// constant data after the code (what buffer 1 inlines from).
inline maxwell_result *io_translate(int stage, const std::vector<uint64_t> &insns, const shader_key *key = nullptr,
                                    const std::vector<std::pair<uint32_t, uint32_t>> &header = {},
                                    const std::vector<uint32_t> &consts = {}) {
  std::vector<uint8_t> code = io_code(stage, io_layout(insns), header);
  const uint32_t limit = uint32_t(code.size());
  code.resize(code.size() + consts.size() * 4);
  if (!consts.empty()) memcpy(code.data() + limit, consts.data(), consts.size() * 4);
  maxwell_const_data = consts.empty() ? nullptr : code.data() + limit;
  maxwell_const_size = uint32_t(consts.size() * 4);
  maxwell_result *r = maxwell_translate(code.data(), limit, stage, key);
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  return r;
}

// The heap where the runtime puts it, no push constants, no inlining, no
// quad shuffles.
inline void io_reset_globals() {
  maxwell_gmem_base = 0x7240000000ull;
  maxwell_gmem_size = 0xd0000000ull;
  maxwell_gmem_chunk_shift = 0;
  maxwell_gmem_lazy = 0;
  maxwell_gmem_mirror = 0;
  maxwell_gmem_fs_miss = 0;
  maxwell_glsl_push = 0;
  maxwell_push_cap = 0;
  maxwell_push_base = 0;
  maxwell_glsl_quad_deriv = 0;
  maxwell_glsl_tint_branch = 0;
  maxwell_stage_ubos = 0;
}
