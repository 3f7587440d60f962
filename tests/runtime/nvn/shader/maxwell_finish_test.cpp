// The finishing pass: dialect rewriting, push-constant promotion, the
// resource checks, the control-flow frame, register declarations and the
// stage epilogues. Bodies are written in the dialect here, as the families
// write them; every finished program passes the compile gate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/shader_dialect.h"
#include "support/shader_gate.h"

namespace {

// The translator's options are process globals, so each test starts from all of them at zero. A
// new option that a test here changes needs a reset here too, or its value carries over into the
// tests that follow.
class Finish : public ::testing::Test {
 protected:
  void SetUp() override {
    maxwell_glsl_push = 0;
    maxwell_glsl_stack_vars = 0;
    maxwell_glsl_quad_deriv = 0;
    maxwell_glsl_tint_branch = 0;
    maxwell_glsl_fast_minmax = 0;
    maxwell_push_cap = 0;
    maxwell_push_base = 0;
    maxwell_gmem_chunk_shift = 0;
    maxwell_gmem_lazy = 0;
    maxwell_gmem_mirror = 0;
    maxwell_gmem_fs_miss = 0;
  }
};

// The body goes through "%s", so a percent sign in it is copied and not taken as a format. The
// context is then handed to finish(), after which the tests no longer touch it or free it.
maxwell_ctx *ctx_for(int stage, const char *body, const shader_key *key = nullptr) {
  maxwell_ctx *ctx = maxwell_ctx_new(stage, key);
  sp(&ctx->body, "%s", body);
  return ctx;
}
// Bodies here are raw text, so no emitter marks the registers they name. The finishing pass
// declares from these marks, and an unmarked colour output register is written as 0.
void uses(maxwell_ctx *ctx, std::initializer_list<int> regs) {
  for (int r : regs) ctx->reg_used[r] = 1;
}
// slots counts 16-byte elements up to the highest one read: a body with cb4[1][2] needs 2.
void reads(maxwell_ctx *ctx, unsigned buf, uint32_t slots) {
  ctx->res->cb_mask |= 1u << buf;
  ctx->cb_slots[buf] = slots;
}

// Owns the result and frees it once. The move constructor empties its source, and declaring it
// rules out copies, so two holders can't free the same result.
struct finished {
  maxwell_result *r;
  explicit finished(maxwell_result *res) : r(res) {}
  finished(finished &&o) : r(o.r) { o.r = nullptr; }
  ~finished() { maxwell_free(r); }
  std::string text() const { return r && r->glsl ? r->glsl : ""; }
  bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
};

// Also used for programs that are meant to fail: the gate must accept a result that carries an
// error and no text. Pass branches as true for a body written as switch cases or already
// structured.
finished finish(maxwell_ctx *ctx, bool branches = false) {
  finished f(glsl_finish(ctx, branches));
  std::string error;
  EXPECT_TRUE(shader_gate(f.r, nullptr, error)) << error;
  return f;
}

// Runs the rewriter alone, without the frame or prelude. A failure returns an empty string, and
// the return value must agree with the context's failed flag. The error is copied before the
// result holding it is freed.
std::string rewrite(int stage, const char *in, std::string *error = nullptr) {
  maxwell_ctx *ctx = maxwell_ctx_new(stage, nullptr);
  sp_buf out{};
  const bool ok = glsl_rewrite(ctx, in, int64_t(strlen(in)), &out);
  std::string s = ok ? std::string(out.text ? out.text : "", size_t(out.len)) : "";
  if (error) *error = ctx->res->error;
  EXPECT_EQ(ok, !ctx->failed);
  sp_free(&out);
  maxwell_result *res = ctx->res;
  maxwell_ctx_free(ctx);
  maxwell_free(res);
  return s;
}

TEST_F(Finish, DialectRewriteGoldens) {
  struct golden {
    int stage;
    const char *in;
    const char *out;
  };
  // Stage 0 is vertex, 1 fragment, 2 geometry and 5 compute. Inputs that must stay whole count as
  // much as mapped ones: "s.pos" and "t.in" keep their names because pos, in and out are mapped
  // only as part of the dialect's own in. and out. prefixes, and "char x" stays because no
  // parenthesis follows char.
  const golden cases[] = {
      {1, "r1 = as_type<uint>(as_type<float>(r2) + 1.0f);", "r1 = as_u(as_f(r2) + 1.0f);"},
      {1, "x = as_type<int>(r3);", "x = as_i(r3);"},
      {1, "h = as_type<half2>(r4);", "h = unpack_h2(r4);"},
      {0, "out.pos[1] = 0.5f;", "gl_Position[1] = 0.5f;"},
      {1, "a = in.pos.w;", "a = gl_FragCoord.w;"},
      {2, "out.pos.x = -out.pos.x;", "gl_Position.x = -gl_Position.x;"},
      {0, "out.psize = 1.0f; out.v3[2] = f; y = in.a7[0];", "gl_PointSize = 1.0f; v3[2] = f; y = a7[0];"},
      {1, "q = s.pos + t.in + u.out;", "q = s.pos + t.in + u.out;"},
      {1, "v = char((r1 >> 8) & 0xFF) + short(r2) + char x;", "v = sx8((r1 >> 8) & 0xFF) + sx16(r2) + char x;"},
      {5, "a = tid.x + ctaid.y;", "a = gl_LocalInvocationID.x + gl_WorkGroupID.y;"},
      {1, "a = tid.x + ctaid.y;", "a = uvec3(0u).x + uvec3(0u).y;"},
      {1, "float2 a; float3 b; float4 c; int2 d; int3 e; int4 f; uint2 g; uint3 h; uint4 i; bool2 j;",
       "vec2 a; vec3 b; vec4 c; ivec2 d; ivec3 e; ivec4 f; uvec2 g; uvec3 h; uvec4 i; bvec2 j;"},
      {1, "ulong a = ulong(r1); long b = long(r2);", "uint64_t a = uint64_t(r1); int64_t b = int64_t(r2);"},
      {1, "rsqrt(x) + rint(y)", "inversesqrt(x) + roundEven(y)"},
      {1, "front_facing ? point_coord[0] : 0.0f", "gl_FrontFacing ? gl_PointCoord[0] : 0.0f"},
      {0, "vid + iid", "uint(gl_VertexIndex) + uint(gl_InstanceIndex)"},
      {1, "lane", "gl_SubgroupInvocationID"},
      // Numbers, comments and identifiers after a dot pass unchanged.
      {1, "0x1234ul + 1.5e-5f + 2float2", "0x1234ul + 1.5e-5f + 2float2"},
      {1, "a; // float2 as_type<bad> r999\nb;", "a; // float2 as_type<bad> r999\nb;"},
      {1, "/* ulong as_type<x> */ float2", "/* ulong as_type<x> */ vec2"},
      {1, "t.float2 + t.rint", "t.float2 + t.rint"},
      {1, "r255 + r0 + rx256", "r255 + r0 + rx256"},
      {1,
       "float2_but_a_very_long_identifier_that_runs_past_sixty_three_chars_ok",
       "float2_but_a_very_long_identifier_that_runs_past_sixty_three_chars_ok"},
  };
  for (const golden &g : cases) EXPECT_EQ(rewrite(g.stage, g.in), g.out) << g.in;
  // Mapped names inside longer identifiers stay.
  EXPECT_EQ(rewrite(1, "laneX vidx float22"), "laneX vidx float22");
}

TEST_F(Finish, QuadLaneInFragmentPrograms) {
  // The lane comes from the low bits of the pixel position: pixel (5, 2) gives 1 | 0 << 1 = 1 and
  // pixel (4, 3) gives 0 | 1 << 1 = 2. A compute program has no pixel position and keeps the
  // subgroup id.
  maxwell_glsl_quad_deriv = 1;
  EXPECT_EQ(rewrite(1, "x = lane;"), "x = uint((int(gl_FragCoord.x) & 1) | ((int(gl_FragCoord.y) & 1) << 1));");
  EXPECT_EQ(rewrite(5, "x = lane;"), "x = gl_SubgroupInvocationID;");
}

TEST_F(Finish, DialectRewriteFailures) {
  struct bad {
    const char *in;
    const char *error;
  };
  // A well-formed cast to an unmapped type names that type, while a missing bracket or a text that
  // ends early shares one message. Register numbers stop at 255.
  const bad cases[] = {
      {"a = as_type<double>(x);", "glsl: as_type<double>"},
      {"a = as_type<half4>(x);", "glsl: as_type<half4>"},
      {"a = as_type<float(x);", "glsl: bad as_type"},
      {"a = as_type(x);", "glsl: bad as_type"},
      {"a = as_type<float", "glsl: bad as_type"},
      {"r256 = 0u;", "register r256 out of range"},
      {"r1 = r9999;", "register r9999 out of range"},
      // The first failure stops the rewriting.
      {"r300 = as_type<bad>(x);", "register r300 out of range"},
  };
  for (const bad &b : cases) {
    std::string error;
    EXPECT_EQ(rewrite(1, b.in, &error), "");
    EXPECT_EQ(error, b.error) << b.in;
  }
  // A failed rewrite leaves a result without text.
  maxwell_ctx *ctx = ctx_for(1, "    r256 = 0u;\n");
  finished f = finish(ctx);
  EXPECT_EQ(f.r->glsl, nullptr);
  EXPECT_STREQ(f.r->error, "register r256 out of range");
}

TEST_F(Finish, StraightBodyRunsOnceInsideALoop) {
  // The loop turns a break into an early end of the body: the second assignment is never reached,
  // yet whatever follows the loop still runs. The stage epilogues rely on that.
  maxwell_ctx *ctx = ctx_for(5, "    r0 = 1u;\n    break;\n    r0 = 2u;\n");
  uses(ctx, {0});
  finished f = finish(ctx);
  EXPECT_TRUE(f.has("void main() {\n  uint r0 = 0u;\n  do {\n    r0 = 1u;\n    break;\n    r0 = 2u;\n  } while (false);\n}\n"))
      << f.text();
}

// Two blocks as the emitters write them. Inside the switch, continue goes to the next pass of the
// outer loop with the new pc, while break leaves only the switch, so exit_now must be set first
// for the loop to end.
const char kCases[] =
    "  case 8u:\n    r0 = 1u;\n    pc = 24u; continue;\n"
    "  case 24u:\n    exit_now = true; break;\n";

TEST_F(Finish, BranchyBodyIsAPcSwitchInAGuardLoop) {
  // The part shared by all three stack forms below; they differ only in the declarations before
  // it. The guard count bounds a program that never reaches an exit to 100000 blocks. The default
  // label ends the program on a pc that has no case.
  const char *loop =
      "  bool exit_now = false;\n"
      "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n"
      "  case 8u:\n    r0 = 1u;\n    pc = 24u; continue;\n"
      "  case 24u:\n    exit_now = true; break;\n"
      "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) break;\n  }\n}\n";
  {
    maxwell_ctx *ctx = ctx_for(1, kCases);
    uses(ctx, {0});
    finished f = finish(ctx, true);
    EXPECT_TRUE(f.has(std::string("  uint pc = 8u; uint ssy[16]; uint ssy_n = 0u; uint pbk[16]; uint pbk_n = 0u; "
                                  "uint pcnt[16]; uint pcnt_n = 0u;\n") +
                      loop))
        << f.text();
  }
  {
    // Each stack becomes sixteen scalars, ssy0 to ssy15 and so on, while the three counters stay
    // as they were.
    maxwell_glsl_stack_vars = 1;
    maxwell_ctx *ctx = ctx_for(1, kCases);
    uses(ctx, {0});
    finished f = finish(ctx, true);
    std::string want = "  uint pc = 8u; uint ssy_n = 0u, pbk_n = 0u, pcnt_n = 0u;\n";
    for (const char *s : {"ssy", "pbk", "pcnt"}) {
      want += "  uint";
      for (int k = 0; k < 16; k++) want += std::string(k ? "," : "") + " " + s + std::to_string(k) + " = 0u";
      want += ";\n";
    }
    EXPECT_TRUE(f.has(want + loop)) << f.text();
  }
  {
    maxwell_ctx *ctx = ctx_for(1, kCases);
    uses(ctx, {0});
    // With static stacks the arrays and their counters both disappear and only pc remains.
    ctx->static_stacks = 1;
    finished f = finish(ctx, true);
    EXPECT_TRUE(f.has(std::string("  uint r0 = 0u;\n  uint pc = 8u;\n") + loop)) << f.text();
  }
}

TEST_F(Finish, StructuredBodyGetsItsFlagsAndDispatchVariables) {
  // Structured text is emitted as it stands, without a loop or switch around it, although branches
  // is true. struct_flags = 2 declares g0 and g1, and brx_count = 1 declares brx_t0.
  maxwell_ctx *ctx = ctx_for(5, "    g1 = true;\n    brx_t0 = 8u;\n");
  ctx->structured = 1;
  ctx->struct_flags = 2;
  ctx->dispatch_used = 1;
  ctx->brx_count = 1;
  finished f = finish(ctx, true);
  EXPECT_TRUE(f.has("void main() {\n  bool g0 = false;\n  bool g1 = false;\n  uint brx_t0 = 0u;\n    g1 = true;\n"))
      << f.text();
  EXPECT_FALSE(f.has("switch"));
}

TEST_F(Finish, BranchStacksAreIndexedInsideTheirSixteenEntries) {
  // Arrays: every index is masked, pushes and pops alike.
  maxwell_ctx *ctx = ctx_for(1, "");
  // The mask keeps a bad count in bounds: popping at 0 wraps to 0xFFFFFFFF, which gives entry 15,
  // and a seventeenth push at 16 lands on entry 0. The third argument of stack_pop chooses between
  // removing the top entry (0) and reading it in place (1).
  stack_push(ctx, "ssy", 0x58);
  stack_pop(ctx, "ssy", 0, 0x50);
  stack_pop(ctx, "pcnt", 1, 0x60);
  EXPECT_EQ(std::string(ctx->body.text),
            "    ssy[(ssy_n++) & 15u] = 88u;\n"
            "    pc = ssy[(--ssy_n) & 15u]; continue;\n"
            "    pc = pcnt[(pcnt_n - 1u) & 15u]; continue;\n");
  maxwell_result *res = ctx->res;
  maxwell_ctx_free(ctx);
  maxwell_free(res);
  // Variables.
  maxwell_glsl_stack_vars = 1;
  ctx = ctx_for(1, "");
  stack_push(ctx, "pbk", 0x30);
  stack_pop(ctx, "pbk", 0, 0x40);
  // The index goes into i_ first so that the counter moves once, though the value is compared up
  // to sixteen times.
  std::string want = "    { uint i_ = (pbk_n++) & 15u;";
  for (int k = 0; k < 16; k++) want += std::string(" ") + (k ? "else " : "") + "if (i_ == " + std::to_string(k) + "u) pbk" + std::to_string(k) + " = 48u;";
  want += " }\n    { uint i_ = (--pbk_n) & 15u; pc = ";
  // Fifteen comparisons are enough: pbk15 is the final alternative, so the expression has a value
  // for every masked index.
  for (int k = 0; k < 15; k++) want += "i_ == " + std::to_string(k) + "u ? pbk" + std::to_string(k) + " : ";
  want += "pbk15; } continue;\n";
  EXPECT_EQ(std::string(ctx->body.text), want);
  res = ctx->res;
  maxwell_ctx_free(ctx);
  maxwell_free(res);
}

TEST_F(Finish, DeclaresWhatTheBodyUses) {
  // The flags set below stand for what emitters would record. Registers and predicates are
  // declared in rising order, the carry flag brings cc, ccz and ccs together, and local memory is
  // cleared before the body loop, so a read before any write gives 0.
  maxwell_ctx *ctx = ctx_for(5, "    r3 = cc; p2 = ccz; lmem[0] = r254;\n");
  uses(ctx, {3, 254});
  ctx->pred_used[2] = 1;
  ctx->carry = 1;
  ctx->lmem = 1;
  ctx->lmem_words = 64;
  finished f = finish(ctx);
  EXPECT_TRUE(f.has("  uint r3 = 0u;\n  uint r254 = 0u;\n  bool p2 = false;\n"
                    "  uint cc = 0u; bool ccz = false, ccs = false;\n"
                    "  uint lmem[64]; for (int li_ = 0; li_ < 64; li_++) lmem[li_] = 0u;\n  do {\n"))
      << f.text();
}

TEST_F(Finish, FragmentColourOutputsTakeConsecutiveRegisters) {
  {
    // Targets 0 and 1 fully written take r0..r3 and r4..r7; depth reads r9.
    maxwell_ctx *ctx = ctx_for(1, "");
    // The mask holds four bits per target, x lowest, so 0xFF is all of targets 0 and 1. Their
    // eight components use r0 to r7, then r8 is skipped and depth is taken from r9.
    ctx->fs_targets = 0xFF;
    ctx->fs_depth = 1;
    uses(ctx, {0, 1, 2, 3, 4, 5, 6, 7, 9});
    finished f = finish(ctx);
    EXPECT_TRUE(f.has("  c0[0] = as_f(r0);\n  c0[1] = as_f(r1);\n  c0[2] = as_f(r2);\n  c0[3] = as_f(r3);\n"
                      "  c1[0] = as_f(r4);\n  c1[1] = as_f(r5);\n  c1[2] = as_f(r6);\n  c1[3] = as_f(r7);\n"))
        << f.text();
    EXPECT_TRUE(f.has("  gl_FragDepth = as_f(r9);\n}\n"));
    EXPECT_EQ(f.r->out_mask, 0xFFu);
    EXPECT_EQ(f.r->writes_depth, 1);
  }
  {
    // Only written components advance; never used registers give 0; the
    // key's classes choose the conversion; depth without its register.
    shader_key key{};
    // Target 1 has a class but no written component, so no c1 may appear in the text.
    key.target_class[1] = MAXWELL_CLASS_SINT;
    key.target_class[2] = MAXWELL_CLASS_UINT;
    maxwell_ctx *ctx = ctx_for(1, "", &key);
    // The written components number r0 to r4 in order: c0.y is r0, c0.w r1, c2.y r2, c2.w r3 and
    // c4.x r4. r1 and r4 are unmarked and become 0. Depth would come from r6, also unmarked, so
    // the fragment's own depth is written instead.
    ctx->fs_targets = 0x10A0A;  // target 0: y, w; target 2: y, w; target 4: x
    ctx->fs_depth = 1;
    uses(ctx, {0, 2, 3});
    finished f = finish(ctx);
    EXPECT_TRUE(f.has("  c0[1] = as_f(r0);\n  c0[3] = 0;\n  c2[1] = uint(r2);\n  c2[3] = uint(r3);\n  c4[0] = 0;\n"
                      "  gl_FragDepth = gl_FragCoord.z;\n"))
        << f.text();
    EXPECT_TRUE(f.has("layout(location = 2) out uvec4 c2;\n"));
    EXPECT_FALSE(f.has("c1"));
  }
  {
    shader_key key{};
    key.target_class[0] = MAXWELL_CLASS_SINT;
    maxwell_ctx *ctx = ctx_for(1, "", &key);
    ctx->fs_targets = 0x3;
    uses(ctx, {0, 1});
    finished f = finish(ctx);
    EXPECT_TRUE(f.has("layout(location = 0) out ivec4 c0;\n"));
    EXPECT_TRUE(f.has("  c0[0] = int(r0);\n  c0[1] = int(r1);\n}\n"));
  }
}

TEST_F(Finish, VertexPositionFixUpsEndTheProgram) {
  // The fix-ups follow the body loop, so they also apply after an early break. The depth step maps
  // z from -w..w to 0..w: z = -w gives 0 and z = w stays w.
  shader_key key{};
  key.flip_y = 1;
  key.flip_x = 1;
  key.depth_fix = 1;
  maxwell_ctx *ctx = ctx_for(0, "    out.pos[0] = 1.0f;\n    out.v2[0] = 1.0f;\n", &key);
  // Bit 2 declares v2. It is set to (0, 0, 0, 1) ahead of the body, so the components this body
  // leaves unwritten still have a value.
  ctx->out_mask = 1u << 2;
  ctx->res->writes_psize = 1;
  finished f = finish(ctx);
  EXPECT_TRUE(f.has("void main() {\n  gl_Position = vec4(0, 0, 0, 1);\n  v2 = vec4(0, 0, 0, 1);\n"
                    "  gl_PointSize = 0.0f;\n"))
      << f.text();
  EXPECT_TRUE(f.has("  } while (false);\n  gl_Position.y = -gl_Position.y;\n  gl_Position.x = -gl_Position.x;\n"
                    "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n}\n"))
      << f.text();
  EXPECT_TRUE(f.has("invariant gl_Position;\nprecise gl_Position;\nlayout(location = 2) out vec4 v2;\n"));
  // Only the y flip.
  key = shader_key{};
  key.flip_y = 1;
  ctx = ctx_for(0, "", &key);
  finished g = finish(ctx);
  EXPECT_TRUE(g.has("  } while (false);\n  gl_Position.y = -gl_Position.y;\n}\n")) << g.text();
}

// A body reading the given words once each, plus repeated reads.
std::string reads_text(const std::vector<std::pair<int, int>> &words) {
  // The second number is a word index, not an element: word 5 becomes [1][1], which is byte 20.
  std::string s;
  for (auto &[buf, slot] : words)
    s += "    r1 = r1 + cb" + std::to_string(buf) + "[" + std::to_string(slot / 4) + "][" + std::to_string(slot % 4) + "];\n";
  return s;
}

TEST_F(Finish, PromotionKeepsTheHeaviestWords) {
  maxwell_glsl_push = 1;
  maxwell_push_cap = 1;  // the fragment program gets one word
  // cb3[0][0]: once inside two loops and one if: 8 * 8 / 2 = 32.
  const std::string nested =
      "    do {\n      do {\n        if (p0) {\n          r0 = cb3[0][0];\n        }\n      } while (false);\n"
      "    } while (false);\n";
  // One word fits, and the nested read weighs 32, so 33 plain reads of cb4[1][2] win and 31 lose.
  // The two counts sit on either side of the tie.
  for (int repeats : {33, 31}) {
    std::string body = nested;
    for (int i = 0; i < repeats; i++) body += "    r1 = r1 + cb4[1][2];\n";
    maxwell_ctx *ctx = ctx_for(1, body.c_str());
    uses(ctx, {0, 1});
    ctx->pred_used[0] = 1;
    reads(ctx, 3, 1);
    reads(ctx, 4, 2);
    finished f = finish(ctx);
    ASSERT_EQ(f.r->push_count, 1);
    EXPECT_TRUE(f.has("layout(push_constant) uniform PC { layout(offset = 0) uint pcw[1]; };\n"));
    if (repeats == 33) {
      EXPECT_EQ(f.r->push_buf[0], 4);
      // Element 1, component 2 is byte 1 * 16 + 2 * 4 = 24. The losing word must keep its ordinary
      // read.
      EXPECT_EQ(f.r->push_off[0], 0x18);
      EXPECT_TRUE(f.has("r0 = cb3[0][0];"));
      EXPECT_FALSE(f.has("cb4[1][2]"));
    } else {
      EXPECT_EQ(f.r->push_buf[0], 3);
      EXPECT_EQ(f.r->push_off[0], 0);
      EXPECT_TRUE(f.has("r0 = pcw[0];"));
    }
  }
  // An else block halves as an if does.
  std::string body = "    if (p0) {\n    } else {\n      r0 = cb5[0][1];\n    }\n    r1 = cb6[0][0];\n";
  maxwell_ctx *ctx = ctx_for(1, body.c_str());
  uses(ctx, {0, 1});
  ctx->pred_used[0] = 1;
  reads(ctx, 5, 1);
  reads(ctx, 6, 1);
  finished f = finish(ctx);
  ASSERT_EQ(f.r->push_count, 1);
  EXPECT_EQ(f.r->push_buf[0], 6);
}

TEST_F(Finish, PromotionCapacityPerStage) {
  maxwell_glsl_push = 1;
  maxwell_push_cap = 64;
  std::vector<std::pair<int, int>> words;
  // Word i is read from buffer 3 + i % 15, which spreads 70 different words over buffers 3 to 17.
  // The highest, word 69, lies in element 17, hence the 18 slots given to each buffer below.
  for (int i = 0; i < 70; i++) words.push_back({3 + i % 15, i});
  const std::string body = reads_text(words);
  auto run = [&](int stage) {
    maxwell_ctx *ctx = ctx_for(stage, body.c_str());
    uses(ctx, {1});
    for (int b = 3; b < 18; b++) reads(ctx, unsigned(b), 18);
    return finish(ctx);
  };
  {
    finished vs = run(0);
    EXPECT_EQ(vs.r->push_count, 16) << "a vertex program takes 16 of 64 words";
    EXPECT_EQ(vs.r->push_base, 0);
    // Equal weights keep their order of first use.
    EXPECT_EQ(vs.r->push_buf[0], 3);
    EXPECT_EQ(vs.r->push_off[0], 0);
    // The sixteenth word is i = 15, which comes round to buffer 3 again at byte 60.
    EXPECT_EQ(vs.r->push_buf[15], 3);
    EXPECT_EQ(vs.r->push_off[15], 15 * 4);
  }
  // The base is in bytes: the fragment range starts after the vertex program's sixteen words, and
  // 64 - 16 = 48 words remain for it.
  maxwell_push_base = 4 * 16;
  {
    finished fs = run(1);
    EXPECT_EQ(fs.r->push_count, 48) << "the fragment program gets the rest";
    EXPECT_EQ(fs.r->push_base, 64);
    EXPECT_TRUE(fs.has("layout(push_constant) uniform PC { layout(offset = 64) uint pcw[48]; };\n"));
  }
  maxwell_push_cap = 20;  // below 32: the vertex program gets half
  maxwell_push_base = 0;
  {
    finished vs = run(0);
    EXPECT_EQ(vs.r->push_count, 10);
  }
  // Geometry and compute programs promote nothing, whatever the capacity.
  for (int stage : {2, 5}) {
    finished other = run(stage);
    EXPECT_EQ(other.r->push_count, 0) << "stage " << stage;
  }
}

TEST_F(Finish, PromotionLeavesSomeWordsAndSomeProgramsAlone) {
  maxwell_glsl_push = 1;
  maxwell_push_cap = 64;
  maxwell_ctx *ctx = ctx_for(1, "    r1 = cb0[1][1] + cb1[0][0] + cb2[3][3];\n");
  uses(ctx, {1});
  reads(ctx, 0, 2);
  reads(ctx, 1, 1);
  reads(ctx, 2, 4);
  finished f = finish(ctx);
  EXPECT_EQ(f.r->push_count, 0) << "buffers 0 to 2 stay";

  // Guest heap in lazily imported chunks: the heap owns both stages' push
  // range, so nothing is promoted, whether the program reads the heap or not.
  maxwell_gmem_chunk_shift = 24;
  maxwell_gmem_lazy = 1;
  for (int stage : {0, 1}) {
    maxwell_ctx *c = ctx_for(stage, "    r1 = cb3[0][0];\n");
    uses(c, {1});
    reads(c, 3, 1);
    finished g = finish(c);
    EXPECT_EQ(g.r->push_count, 0) << "stage " << stage;
    EXPECT_FALSE(g.has("pcw"));
  }
  // Lazy without chunks: only a program that reads the heap keeps its words.
  maxwell_gmem_chunk_shift = 0;
  for (int access : {0, 1}) {
    maxwell_ctx *c = ctx_for(1, access ? "    r1 = cb3[0][0] + GMR(0u);\n" : "    r1 = cb3[0][0];\n");
    uses(c, {1});
    reads(c, 3, 1);
    // Set by hand, since the heap read in the body is plain text and no emitter has recorded it.
    c->res->gmem_access = uint8_t(access);
    finished g = finish(c);
    EXPECT_EQ(g.r->push_count, access ? 0 : 1);
  }
  maxwell_gmem_lazy = 0;
  // Switched off, or an empty body.
  maxwell_glsl_push = 0;
  maxwell_ctx *c = ctx_for(1, "    r1 = cb3[0][0];\n");
  uses(c, {1});
  reads(c, 3, 1);
  finished g = finish(c);
  EXPECT_EQ(g.r->push_count, 0);
}

TEST_F(Finish, ResourceChecks) {
  struct check_case {
    uint32_t cb_mask;
    uint8_t gmem;
    int tex_type, tex_shadow;
    const char *error;
  };
  // Buffer 17 is refused only beside guest memory, and a shadow texture only when it is 3D; the
  // last case has both in their permitted form and must finish. A texture type of -1 means no
  // texture.
  const check_case cases[] = {
      {1u << 17, 1, -1, 0, "cbuf 17 clashes with gmem"},
      {1u << 18, 0, -1, 0, "cbuf index out of range"},
      {1u << 31, 0, -1, 0, "cbuf index out of range"},
      {0, 0, MAXWELL_TEX_3D, 1, "3d shadow texture"},
      {1u << 17, 0, MAXWELL_TEX_2D, 1, ""},
  };
  for (const check_case &c : cases) {
    maxwell_ctx *ctx = ctx_for(1, "");
    ctx->res->cb_mask = c.cb_mask;
    // One slot is what a read at offset 0 would record. Buffers 18 and up get no entry, because
    // they are refused by their mask bit alone.
    if (c.cb_mask & (1u << 17)) ctx->cb_slots[17] = 1;
    ctx->res->gmem_access = c.gmem;
    if (c.tex_type >= 0) {
      ctx->res->tex_count = 1;
      ctx->res->tex[0].type = uint8_t(c.tex_type);
      ctx->res->tex[0].shadow = uint8_t(c.tex_shadow);
    }
    finished f = finish(ctx);
    EXPECT_STREQ(f.r->error, c.error);
    // A result carries either an error or a text, never both and never neither.
    EXPECT_EQ(f.r->glsl == nullptr, *c.error != 0);
  }
}

TEST_F(Finish, TintForFloatColourTargetZero) {
  struct tint_case {
    uint32_t targets;
    int cls;
    bool tint;
  };
  // Tint needs x, y and z of target 0, so 0x7 qualifies, 0x3 lacks z and 0xF0 writes only target
  // 1. Class 0 is float, and -1 passes no key at all, which must behave like float.
  const tint_case cases[] = {{0x7, 0, true}, {0xF, -1, true}, {0x3, 0, false}, {0xF, MAXWELL_CLASS_UINT, false},
                             {0xF0, 0, false}};
  for (const tint_case &c : cases) {
    shader_key key{};
    if (c.cls > 0) key.target_class[0] = uint8_t(c.cls);
    maxwell_ctx *ctx = ctx_for(1, "", c.cls >= 0 ? &key : nullptr);
    ctx->fs_targets = c.targets;
    finished f = finish(ctx);
    EXPECT_EQ(f.r->uses_tint, c.tint ? 1 : 0) << std::hex << c.targets;
    EXPECT_EQ(f.has("layout(std140, set = 1, binding = 19) uniform Tint { vec4 ltint[4]; };\n"), c.tint);
    EXPECT_EQ(f.has("  if (ltint[0].w > 0.0f) {"), c.tint);
    EXPECT_EQ(f.has("  else if (ltint[0].w < 0.0f) {\n"), c.tint);
    EXPECT_FALSE(f.has("RECOLOUR"));
  }
  maxwell_glsl_tint_branch = 1;
  maxwell_ctx *ctx = ctx_for(1, "");
  ctx->fs_targets = 0xF;
  finished f = finish(ctx);
  EXPECT_TRUE(f.has("layout(constant_id = 100) const bool RECOLOUR = false;\n"));
  // The empty "if (false) {}" gives the else-if after it something to attach to, so the negative
  // branch keeps the same text in both forms. The whole recolouring then depends on a
  // specialization constant that defaults to off.
  EXPECT_TRUE(f.has("  if (RECOLOUR) { if (false) {}\n  else if (ltint[0].w < 0.0f) {\n"));
}

TEST_F(Finish, PreludeFormsByStageAndOption) {
  auto text = [](int stage) {
    maxwell_ctx *ctx = ctx_for(stage, "");
    // GLSL wants a geometry program's output primitive and vertex limit declared, so they are set
    // even for an empty body.
    if (stage == 2) {
      ctx->gs_topology = "points";
      ctx->gs_max_vertices = 1;
    }
    return finish(ctx).text();
  };
  // Vertex and geometry programs get the half conversion written out in integer steps, fragment
  // and compute programs the built-in unpack.
  const std::string exact = "float h2f(uint h) { uint s = (h >> 15) & 1u";
  const std::string native = "float h2f(uint h) { return unpackHalf2x16(h).x; }\n";
  EXPECT_NE(text(0).find(exact), std::string::npos);
  EXPECT_NE(text(2).find(exact), std::string::npos);
  EXPECT_NE(text(1).find(native), std::string::npos);
  EXPECT_NE(text(5).find(native), std::string::npos);
  // Helpers that a program has not asked for stay out of its prelude.
  EXPECT_EQ(text(1).find("#define fmin"), std::string::npos);
  EXPECT_EQ(text(1).find("qswap1"), std::string::npos);
  EXPECT_EQ(text(1).find("GL_EXT_buffer_reference"), std::string::npos);
  maxwell_glsl_fast_minmax = 1;
  EXPECT_NE(text(1).find("#define fmin min\n#define fmax max\n#define saturate(x) clamp((x), 0.0f, 1.0f)\n"),
            std::string::npos);
  maxwell_ctx *ctx = ctx_for(1, "    r0 = as_type<uint>(qswap3(1.0f));\n");
  uses(ctx, {0});
  // The flag brings in the helper's definition. The call in the body is only text and would not
  // compile without it.
  ctx->qswap = 1;
  EXPECT_TRUE(finish(ctx).has("float qswap3(float v)"));
}

}  // namespace
