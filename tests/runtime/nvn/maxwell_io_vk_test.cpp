// Translated attribute, constant-buffer, special-register, texture-query,
// memory, barrier and shuffle instructions run on lavapipe: the values they
// produce against what the guest GPU's program means, under the validation
// layer (any message fails the test).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/maxwell.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"
#include "maxwell_io_asm.h"

namespace {

using namespace io;

struct owned {
  maxwell_result *r = nullptr;
  explicit owned(maxwell_result *res) : r(res) {}
  owned(const owned &) = delete;
  ~owned() { maxwell_free(r); }
};

// Translates the instructions for a stage; `consts` become the stage's
// constant data after the code.
maxwell_result *translate(int stage, const std::vector<uint64_t> &insns, const shader_key *key = nullptr,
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

void heap_defaults() {
  maxwell_gmem_base = 0x7240000000ull;
  maxwell_gmem_size = 0xd0000000ull;
  maxwell_gmem_chunk_shift = 0;
  maxwell_gmem_lazy = 0;
  maxwell_gmem_mirror = 0;
  maxwell_gmem_fs_miss = 0;
}

class ShaderIo : public ::testing::Test {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
    heap_defaults();
    maxwell_glsl_push = 0;
    maxwell_push_cap = 0;
    maxwell_push_base = 0;
    maxwell_glsl_quad_deriv = 0;
    maxwell_glsl_tint_branch = 0;
  }
  void TearDown() override {
    vkh_shutdown(vk);
    heap_defaults();
  }
};

// ---- Shared memory ----

// Each of 64 invocations stores its own number as one byte at its own byte
// address, so every shared word gets its four bytes from four invocations at
// once; after the barrier each invocation reads back the word holding its
// byte.
TEST_F(ShaderIo, SixtyFourInvocationsEachStoreOneByteOfSharedWords) {
  owned r(translate(MAXWELL_STAGE_CS, {
                                          s2r(0, SR_TID_X),  // r0 = invocation 0..63 = byte address and value
                                          sts(0, 0, 0, U8),  // smem byte r0 = r0
                                          bar(),
                                          lds(1, 0, 0),      // r1 = the word holding byte r0
                                      }));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  shk_compute c;
  c.cs.result = r.r;
  c.local[0] = 64;
  c.capture = {1};
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  ASSERT_EQ(c.captured.size(), 64u);
  for (uint32_t t = 0; t < 64; t++) {
    const uint32_t w = t & ~3u;
    const uint32_t want = w | (w + 1) << 8 | (w + 2) << 16 | (w + 3) << 24;
    EXPECT_EQ(c.captured[t], want) << "invocation " << t;
  }
}

}  // namespace
