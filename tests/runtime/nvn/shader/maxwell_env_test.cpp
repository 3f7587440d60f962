// The translator's environment switches, set for this whole binary (each is
// read once per process): CORVHOST_SAVE_MSL=1, CORVHOST_VK_PUSH_CB=1,
// CORVHOST_VK_PUSH_VS=0, CORVHOST_VK_EXACT_H2F=1, CORVHOST_VK_INLINE_C1=0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "support/shader_gate.h"

namespace {

// Takes ownership of r: the text is copied out, gated and the result freed, so callers read
// push_count and other fields before calling. A result without text yields an empty string.
std::string finished_text(maxwell_result *r) {
  std::string s = r->glsl ? r->glsl : "";
  std::string error;
  EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
  maxwell_free(r);
  return s;
}

TEST(Switches, SaveMslPutsEveryWordBesideItsText) {
  std::vector<uint8_t> code(32, 0);
  // The words sit at 0, 8, 0x10 and 0x18. The last is a BRA whose displacement is 0xFFFFF8, -8 in
  // 24 bits. The expected text names the words at 8 and 0x10 and then closes the loop.
  const uint64_t words[4] = {0x001f8000fc0007e0ull, 0x50b0000000070f00ull, 0xef98000000070000ull,
                             0xe2400fffff87000full};
  memcpy(code.data(), words, 32);
  const std::string t = finished_text(maxwell_translate(code.data(), 32, MAXWELL_STAGE_CS, nullptr));
  EXPECT_NE(t.find("  do {\n    // pc 8: 50b0000000070f00\n    // pc 10: ef98000000070000\n  } while (false);\n"),
            std::string::npos)
      << t;
}

// A body reading `n` words of constant buffer 3.
maxwell_ctx *reader(int stage, int n) {
  // r1 is marked by hand because the body names it in plain text. cbuf_ref records the buffer and
  // its slots, one word for each k at byte 4 * k.
  maxwell_ctx *ctx = maxwell_ctx_new(stage, nullptr);
  ctx->reg_used[1] = 1;
  for (int k = 0; k < n; k++) sp(&ctx->body, "    r1 = r1 + %s;\n", cbuf_ref(ctx, 3, 4 * k, nullptr).s);
  return ctx;
}

TEST(Switches, PushSwitchesOverrideTheDeviceDefaults) {
  maxwell_glsl_push = 0;  // the device default is off; CORVHOST_VK_PUSH_CB=1 turns promotion on
  maxwell_push_cap = 64;
  maxwell_push_base = 0;
  maxwell_result *vs = glsl_finish(reader(MAXWELL_STAGE_VS, 20), false);
  EXPECT_EQ(vs->push_count, 0) << "CORVHOST_VK_PUSH_VS=0 leaves vertex programs alone";
  finished_text(vs);
  // The fragment program still leaves the vertex share free.
  maxwell_result *fs = glsl_finish(reader(MAXWELL_STAGE_FS, 60), false);
  // 60 words compete for the 64 - 16 = 48 places left to this stage, so 12 stay ordinary reads.
  EXPECT_EQ(fs->push_count, 48);
  finished_text(fs);
}

TEST(Switches, ExactHalfConversionInEveryStage) {
  maxwell_result *fs = glsl_finish(maxwell_ctx_new(MAXWELL_STAGE_FS, nullptr), false);
  EXPECT_NE(finished_text(fs).find("float h2f(uint h) { uint s = (h >> 15) & 1u"), std::string::npos);
}

TEST(Switches, InliningOfBufferOneCanBeTurnedOff) {
  const uint8_t data[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  maxwell_const_data = data;
  maxwell_const_size = sizeof data;
  maxwell_glsl_push = 1;
  maxwell_ctx *ctx = maxwell_ctx_new(MAXWELL_STAGE_FS, nullptr);
  EXPECT_STREQ(cbuf_ref(ctx, 1, 4, nullptr).s, "cb1[0][1]");
  // The result outlives its context, so its pointer is taken before the context goes.
  maxwell_result *r = ctx->res;
  maxwell_ctx_free(ctx);
  maxwell_free(r);
  // No fixture resets these globals, and the data is a local array that the pointer must not
  // outlast.
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  maxwell_glsl_push = 0;
}

}  // namespace
