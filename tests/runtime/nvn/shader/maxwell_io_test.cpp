// The attribute, constant-buffer, special-register, texture-query, memory,
// barrier and shuffle words as text: their failures, the forms that depend on
// the stage and the key, what they record for the declarations, and the
// compile gate for every form in every stage and heap form. What the words
// compute is checked on lavapipe (maxwell_io_vk_test).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/shader_gate.h"
#include "maxwell_io_kit.h"

namespace {

using namespace io;

// A graphics header that passes the driver's checks: a geometry program
// makes triangle strips of 3 vertices, a fragment program writes target 0.
std::vector<std::pair<uint32_t, uint32_t>> header_for(int stage) {
  if (stage == MAXWELL_STAGE_GS) return {{56, 1u << 24}, {60, 7u << 24}, {64, 3}};
  if (stage == MAXWELL_STAGE_FS) return {{120, 0xF}};
  return {};
}

maxwell_result *translate(int stage, const std::vector<uint64_t> &insns, const shader_key *key = nullptr) {
  return io_translate(stage, insns, key, header_for(stage));
}

shader_key plain_key() {
  shader_key k{};
  k.glsl = 1;
  return k;
}

const char *stage_name(int stage) {
  switch (stage) {
    case MAXWELL_STAGE_VS:
      return "vertex";
    case MAXWELL_STAGE_FS:
      return "fragment";
    case MAXWELL_STAGE_GS:
      return "geometry";
    default:
      return "compute";
  }
}

class IoText : public ::testing::Test {
 protected:
  void SetUp() override { io_reset_globals(); }
  void TearDown() override { io_reset_globals(); }
};

std::string with_word(const char *prefix, uint64_t word) {
  char t[64];
  snprintf(t, sizeof t, "%s%016llx", prefix, static_cast<unsigned long long>(word));
  return t;
}

TEST_F(IoText, FailuresNameTheForm) {
  struct row {
    int stage;
    uint64_t word;
    std::string error;
  };
  const uint64_t isberd_reg = isberd(0, 1, field(1, 31, 4)), isberd_size = isberd(0, 1, field(1, 47, 2));
  const uint64_t red_signed_min = red(0, 2, 0, MIN, 1), red_inc = red(0, 2, 0, INC, 0),
                 red_type2 = red(0, 2, 0, ADD, 2);
  const std::vector<row> rows = {
      {MAXWELL_STAGE_FS, ipa(0, attr(0), PASS, RZ, false, true), "ipa idx"},
      {MAXWELL_STAGE_VS, ald(0, attr(0), 1, RZ, 3), "indexed ld a[]"},
      {MAXWELL_STAGE_GS, ald(0, attr(0), 1, 1, RZ, 1), "geometry ld a[] of a patch or an output"},
      {MAXWELL_STAGE_GS, ald(0, A_VID, 1, 1), "geometry input attribute 0x2fc"},
      {MAXWELL_STAGE_GS, ald(0, A_PSIZE, 1, 1), "geometry input attribute 0x6c"},
      {MAXWELL_STAGE_VS, out_imm(RZ, true, false), "OUT outside a Vulkan geometry shader"},
      {MAXWELL_STAGE_CS, out_imm(RZ, true, false), "OUT outside a Vulkan geometry shader"},
      {MAXWELL_STAGE_GS, out_imm(RZ, true, false, 1), "OUT to a stream other than 0"},
      {MAXWELL_STAGE_GS, out_reg(RZ, true, false, 4), "OUT to a stream other than 0"},
      {MAXWELL_STAGE_VS, isberd_reg, with_word("ISBERD form ", isberd_reg)},
      {MAXWELL_STAGE_VS, isberd_size, with_word("ISBERD form ", isberd_size)},
      {MAXWELL_STAGE_FS, txq(0, RZ, 8, 0xF, 2), "txq type 2"},
      {MAXWELL_STAGE_FS, sts(0, RZ, 0), "shared memory outside a compute shader"},
      {MAXWELL_STAGE_VS, lds(0, RZ, 0), "shared memory outside a compute shader"},
      {MAXWELL_STAGE_GS, lds(0, RZ, 0, U8), "shared memory outside a compute shader"},
      {MAXWELL_STAGE_CS, red_signed_min, with_word("RED form ", red_signed_min)},
      {MAXWELL_STAGE_CS, red_inc, with_word("RED form ", red_inc)},
      {MAXWELL_STAGE_FS, red_type2, with_word("RED form ", red_type2)},
      {MAXWELL_STAGE_VS, ast(0, 0x64), "attribute store to the layer"},
      {MAXWELL_STAGE_GS, ast(0, 0x68), "attribute store to the viewport index"},
      {MAXWELL_STAGE_FS, s2r(0, 0x50), "S2R clock register 0x50"},
      {MAXWELL_STAGE_CS, s2r(0, 0x51), "S2R clock register 0x51"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(stage_name(r.stage)) + ": " + r.error);
    const shader_key key = plain_key();
    // The failing word sits between two that translate, and one that fails
    // later: the first failure is kept.
    io_owned res(translate(r.stage, {s2r(1, SR_MINUS_ONE), r.word, ipa(0, attr(0), PASS, RZ, false, true)}, &key));
    EXPECT_EQ(res.r->glsl, nullptr);
    EXPECT_EQ(std::string(res.r->error), r.error);
  }
}

// Reads of attributes and special registers whose value depends on the
// stage: each text, and the whole program through the compile gate.
TEST_F(IoText, StageDependentReads) {
  struct row {
    int stage;
    uint64_t word;
    const char *text;  // in the finished GLSL
  };
  const std::vector<row> rows = {
      {MAXWELL_STAGE_VS, ald(1, A_VID), "r1 = uint(gl_VertexIndex);"},
      {MAXWELL_STAGE_VS, ald(1, A_IID), "r1 = uint(gl_InstanceIndex);"},
      {MAXWELL_STAGE_VS, ald(1, A_POS), "r1 = 0u /* attr 0x70 */;"},
      {MAXWELL_STAGE_VS, ald(1, A_FRONT), "r1 = 0u /* attr 0x3fc */;"},
      {MAXWELL_STAGE_FS, ipa(1, A_FRONT, PASS), "r1 = (gl_FrontFacing ? 0xFFFFFFFFu : 0u);"},
      {MAXWELL_STAGE_FS, ipa(1, A_POINT + 4, PASS), "r1 = as_u(gl_PointCoord[1]);"},
      {MAXWELL_STAGE_FS, ipa(1, A_PSIZE, PASS), "r1 = 0u /* attr 0x6c */;"},
      {MAXWELL_STAGE_FS, ipa(1, A_VID, PASS), "r1 = 0u /* attr 0x2fc */;"},
      {MAXWELL_STAGE_GS, ald(1, A_POS + 12, 1, 3), "r1 = as_u(gl_in[min(r3, 2u)].gl_Position[3]);"},
      {MAXWELL_STAGE_CS, ald(1, attr(0)), "r1 = 0u /* attr 0x80 */;"},
      {MAXWELL_STAGE_GS, s2r(1, SR_INVOCATION), "r1 = uint(gl_InvocationID);"},
      {MAXWELL_STAGE_FS, s2r(1, SR_INVOCATION), "r1 = 0u /* sr 0x11 */;"},
      {MAXWELL_STAGE_GS, s2r(1, SR_1D), "r1 = 0x00030000u;"},
      {MAXWELL_STAGE_CS, s2r(1, SR_1D), "r1 = 0u /* sr 0x1d */;"},
      {MAXWELL_STAGE_CS, s2r(1, 0x03), "r1 = 0u /* sr 0x3 */;"},
      {MAXWELL_STAGE_VS, s2r(1, 0x00), "r1 = 0u;"},
      {MAXWELL_STAGE_CS, s2r(1, 0x00), "r1 = gl_SubgroupInvocationID;"},
      {MAXWELL_STAGE_CS, s2r(1, 0x3B), "r1 = ~((2u << gl_SubgroupInvocationID) - 1u);"},
      {MAXWELL_STAGE_VS, s2r(1, SR_MINUS_ONE), "r1 = 0xbf800000u;"},
      {MAXWELL_STAGE_GS, s2r(1, SR_MINUS_ONE), "r1 = 0xbf800000u;"},
      {MAXWELL_STAGE_CS, s2r(1, SR_TID_Z), "r1 = gl_LocalInvocationID.z;"},
      {MAXWELL_STAGE_CS, s2r(1, SR_CTAID_Y), "r1 = gl_WorkGroupID.y;"},
      {MAXWELL_STAGE_FS, s2r(1, SR_CTAID_X), "r1 = uvec3(0u).x;"},
      {MAXWELL_STAGE_CS, bar(), "    barrier();"},
      {MAXWELL_STAGE_FS, bar(), "    /* bar */"},
      {MAXWELL_STAGE_VS, tmml(1, 2, 8, 1, false, 3), "vec2 lq = vec2(0.0f);"},
      {MAXWELL_STAGE_FS, tmml(1, 2, 8, 3, true, 3), "textureQueryLod(t0, vec3(as_f(r3), as_f(r4), as_f(r5))).yx"},
      {MAXWELL_STAGE_FS, tmml(1, 2, 8, 0, false, 1), "textureQueryLod(t0, (as_f(r2))).yx"},
      {MAXWELL_STAGE_FS, tmml(1, 2, 8, 2, true, 1), "textureQueryLod(t0, vec3(as_f(r3), as_f(r4), as_f(r5))).yx"},
      {MAXWELL_STAGE_VS, shfl_imm(1, 2, 1, BFLY), "r1 = r2;"},
      {MAXWELL_STAGE_GS, shfl_imm(1, 2, 1, DOWN), "r1 = subgroupShuffle(r2, sp_ ? sj_ : sl_);"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(stage_name(r.stage)) + ": " + r.text);
    const shader_key key = plain_key();
    io_owned res(translate(r.stage, {r.word}, &key));
    ASSERT_NE(res.r->glsl, nullptr) << res.r->error;
    EXPECT_NE(res.text().find(r.text), std::string::npos) << res.text();
    std::string err;
    EXPECT_TRUE(shader_gate(res.r, nullptr, err)) << err;
  }
}

// What the reads and writes record decides what the finishing pass declares.
TEST_F(IoText, RecordsWhatTheDeclarationsNeed) {
  const shader_key plain = plain_key();
  shader_key key = plain_key();
  key.prev_outputs = 0x6;  // v1 and v2
  {
    // A fragment program: flat and interpolated inputs, an absent one, the
    // window position with its render scale.
    io_owned r(translate(MAXWELL_STAGE_FS,
                      {ipa(0, attr(1, 2), CONSTANT), ipa(1, attr(2), PASS), ipa(2, attr(3), CONSTANT),
                       ipa(3, A_POS + 4, PASS)},
                      &key));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    const std::string t = r.text();
    EXPECT_EQ(r.r->in_mask, 0x6u);
    EXPECT_NE(t.find("layout(location = 1) flat in vec4 v1;"), std::string::npos) << t;
    EXPECT_NE(t.find("layout(location = 2) in vec4 v2;"), std::string::npos) << t;
    EXPECT_EQ(t.find("in vec4 v3"), std::string::npos) << "an input the previous stage does not write is a constant";
    EXPECT_NE(t.find("r2 = 0u;"), std::string::npos) << t;
    EXPECT_EQ(r.r->uses_rscale, 1);
  }
  for (const shader_key *k : {static_cast<const shader_key *>(nullptr), &plain}) {
    // Without a key, or with a previous stage that writes no generic
    // output, every generic input is a constant.
    io_owned r(translate(MAXWELL_STAGE_FS, {ipa(0, attr(0, 3), PASS), ipa(1, attr(0, 0), CONSTANT)}, k));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    EXPECT_EQ(r.r->in_mask, 0u);
    EXPECT_NE(r.text().find("r0 = 0x3f800000u;"), std::string::npos) << r.text();
    EXPECT_NE(r.text().find("r1 = 0u;"), std::string::npos) << r.text();
  }
  {
    // Attribute stores in a fragment program are comments, but a point size
    // written is recorded.
    io_owned r(translate(MAXWELL_STAGE_FS, {ast(0, attr(0), 2), ast(0, A_PSIZE)}, &key));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    EXPECT_NE(r.text().find("/* store attr 0x84 */"), std::string::npos);
    EXPECT_EQ(r.r->writes_psize, 1);
    EXPECT_EQ(r.r->out_mask, 0xFu) << "a fragment program's outputs are its colour targets";
  }
  {
    // A vertex program: the components of the attributes it reads, its
    // outputs and the point size.
    io_owned r(translate(MAXWELL_STAGE_VS, {ald(0, attr(3, 1), 2), ast(0, attr(5)), ast(1, A_PSIZE), ast(2, A_POS, 4)},
                      &key));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    const std::string t = r.text();
    EXPECT_EQ(r.r->in_mask, 1u << 3);
    EXPECT_EQ(r.r->out_mask, 1u << 5);
    EXPECT_EQ(r.r->writes_psize, 1);
    EXPECT_NE(t.find("gl_PointSize = as_f(r1);"), std::string::npos) << t;
    EXPECT_NE(t.find("gl_Position[3] = as_f(r5);"), std::string::npos) << t;
    std::string err;
    EXPECT_TRUE(shader_gate(r.r, nullptr, err)) << err;
  }
  {
    // Nothing is read or written for RZ, and a run of registers stops at
    // r254.
    io_owned r(translate(MAXWELL_STAGE_VS, {ald(RZ, attr(4)), ald(253, attr(1), 4), ldl(253, RZ, 0, B128)}, &key));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    const std::string t = r.text();
    EXPECT_EQ(r.r->in_mask, 1u << 1);
    EXPECT_NE(t.find("r253 = as_u(a1[0]);"), std::string::npos) << t;
    EXPECT_NE(t.find("r254 = as_u(a1[1]);"), std::string::npos) << t;
    EXPECT_EQ(t.find("a1[2]"), std::string::npos) << t;
    EXPECT_EQ(t.find("r255"), std::string::npos) << t;
    std::string err;
    EXPECT_TRUE(shader_gate(r.r, nullptr, err)) << err;
  }
  {
    // A register-indexed constant read needs the whole buffer.
    io_owned r(translate(MAXWELL_STAGE_CS, {ldc(0, 5, 0x10, 1), ldc(2, 6, 0x20)}));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    EXPECT_EQ(r.r->cb_bytes[5], 0x10000u);
    EXPECT_EQ(r.r->cb_dynamic_mask, 1u << 5);
    EXPECT_EQ(r.r->cb_bytes[6], 0x100u);
  }
}

// Every guest-memory form (each size loaded and stored, each reduction, each
// address form) in every stage and heap form compiles and validates.
TEST_F(IoText, GuestMemoryFormsCompileInEveryStageAndHeapForm) {
  std::vector<uint64_t> insns;
  for (unsigned sz : {U8, S8, U16, S16, B32, B64, B128}) {
    insns.push_back(ldg(8, 2, 0x10 * int32_t(sz), sz));
    insns.push_back(stg(8, 2, 0x100 + 0x10 * int32_t(sz), sz));
  }
  insns.push_back(ldg(8, RZ, -0x20));
  insns.push_back(stg(8, 4, 0x40, B32, false));
  for (unsigned op : {ADD, MIN, MAX, AND, OR, XOR}) insns.push_back(red(8, 2, 0x200 + 4 * int32_t(op), op));
  insns.push_back(red(8, 4, -8, ADD, 1, false));
  for (int mode = 0; mode < 4; mode++) {
    maxwell_gmem_size = 3 * 4096;
    maxwell_gmem_chunk_shift = mode == 1 || mode == 2 ? 12 : 0;
    maxwell_gmem_lazy = mode == 2;
    maxwell_gmem_mirror = mode == 3;
    for (int stage : {MAXWELL_STAGE_VS, MAXWELL_STAGE_FS, MAXWELL_STAGE_GS, MAXWELL_STAGE_CS}) {
      SCOPED_TRACE(std::string(stage_name(stage)) + " program, heap form " + std::to_string(mode));
      const shader_key key = plain_key();
      io_owned r(translate(stage, insns, &key));
      ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
      EXPECT_EQ(r.r->gmem_access, 1);
      EXPECT_EQ(r.r->gmem_write, 1);
      EXPECT_EQ(r.r->gmem_fast, stage == MAXWELL_STAGE_CS || mode == 3 ? 1 : 0);
      std::string err;
      EXPECT_TRUE(shader_gate(r.r, nullptr, err)) << err;
    }
  }
}

// Local and shared forms of every size, and the shuffles in each stage and
// mode, through the compile gate.
TEST_F(IoText, LocalSharedAndShuffleFormsCompile) {
  for (int quad : {0, 1}) {
    maxwell_glsl_quad_deriv = quad;
    for (int stage : {MAXWELL_STAGE_VS, MAXWELL_STAGE_FS, MAXWELL_STAGE_GS, MAXWELL_STAGE_CS}) {
      SCOPED_TRACE(std::string(stage_name(stage)) + (quad ? ", quad shuffles" : ""));
      std::vector<uint64_t> insns;
      for (unsigned sz : {U8, S8, U16, S16, B32, B64, B128}) {
        insns.push_back(ldl(8, 2, 0x10 * int32_t(sz), sz));
        insns.push_back(stl(8, RZ, -0x10 * int32_t(sz), sz));
        if (stage == MAXWELL_STAGE_CS) {
          insns.push_back(lds(8, RZ, 0x10 * int32_t(sz), sz));
          insns.push_back(sts(8, 2, 0x10 * int32_t(sz), sz));
        }
      }
      for (unsigned mode : {IDX, UP, DOWN, BFLY})
        for (unsigned lane : {0u, 1u, 2u, 3u, 31u}) insns.push_back(shfl_imm(1, 2, lane, mode, lane & 7));
      insns.push_back(shfl_reg(1, 2, 3, BFLY, 6));
      insns.push_back(bar());
      const shader_key key = plain_key();
      io_owned r(translate(stage, insns, &key));
      ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
      const std::string t = r.text();
      if (stage == MAXWELL_STAGE_FS && quad) {
        EXPECT_NE(t.find("r1 = as_u(qswap2(as_f(r2)));"), std::string::npos);
        EXPECT_EQ(t.find("subgroupShuffle"), std::string::npos);
      }
      std::string err;
      EXPECT_TRUE(shader_gate(r.r, nullptr, err)) << err;
    }
  }
}

}  // namespace
