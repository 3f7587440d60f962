// Every control-flow fixture program (tests/fixtures/shaders/flow) runs on
// lavapipe in eight invocations with the branch stacks as arrays, as
// variables and resolved statically; each invocation's registers must equal
// the CPU interpreter's, and a few values worked out by hand from each
// program's meaning check the interpreter itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "maxwell_flow_interp.h"
#include "maxwell_io_asm.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/maxwell_fixture.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"

namespace {

enum stack_form { ARRAYS, VARIABLES, STATIC };
const char *const kFormNames[] = {"arrays", "variables", "static"};

constexpr uint32_t kInvocations = 8;
constexpr int kRegisters = 8;  // r0..r7 are compared

// A register value by hand, or -1 when the row says nothing about it.
using by_hand = std::function<int64_t(uint32_t tid, int reg)>;

struct flow_program {
  const char *file;
  by_hand expect;
};

int64_t backward_table_sum(uint32_t tid) {
  // Enters at head a (17 = 1 + 16), then per count v = tid + 1 .. 9 goes back
  // to a for even v (17) or to b for odd v (16).
  int64_t sum = 17;
  for (uint32_t v = tid + 1; v < 10; v++) sum += v % 2 == 0 ? 17 : 16;
  return sum;
}

const flow_program kPrograms[] = {
    {"cs_ssy_divergent.mxw", [](uint32_t t, int r) -> int64_t { return r == 1 ? (t < 4 ? 21 : 11) : -1; }},
    {"cs_pbk_loop.mxw",
     [](uint32_t t, int r) -> int64_t { return r == 1 ? int64_t(t) + 1 : r == 2 ? 3 * (int64_t(t) + 1) + 0x100 : -1; }},
    {"cs_pcnt_loop.mxw",
     [](uint32_t t, int r) -> int64_t {
       int64_t counted = 0;
       for (uint32_t i = 1; i <= 5; i++) counted += i >= t;
       return r == 1 ? 6 : r == 2 ? counted : -1;
     }},
    {"cs_brx_forward.mxw",
     [](uint32_t t, int r) -> int64_t {
       const int64_t sums[8] = {1, 14, 12, 8, 14, 8, 1, 12};  // t0; t1 + t2 + t3; t2 + t3; t3
       return r == 3 ? sums[t] : -1;
     }},
    {"cs_brx_backward.mxw",
     [](uint32_t t, int r) -> int64_t { return r == 3 ? 10 : r == 4 ? backward_table_sum(t) : -1; }},
    {"cs_ssy_paths_disagree.mxw", [](uint32_t t, int r) -> int64_t { return r == 1 ? (t < 4 ? 100 : 112) : -1; }},
    {"cs_ssy_nested16.mxw", [](uint32_t, int r) -> int64_t { return r == 2 ? 16 : r == 3 ? 0x1111 : -1; }},
    // The 17th push overwrites the outermost entry: the joins 17..2 are
    // passed twice, and the outermost one is never reached.
    {"cs_ssy_nested17.mxw", [](uint32_t, int r) -> int64_t { return r == 2 ? 32 : r == 3 ? 0 : -1; }},
};

class FlowOnLavapipe : public ::testing::TestWithParam<std::tuple<int, stack_form>> {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
  }
  void TearDown() override {
    vkh_shutdown(vk);
    maxwell_glsl_structured = 0;
    maxwell_glsl_stack_vars = 0;
  }
};

TEST_P(FlowOnLavapipe, RegistersEqualTheInterpreter) {
  const flow_program &prog = kPrograms[std::get<0>(GetParam())];
  const stack_form form = std::get<1>(GetParam());
  maxwell_fixture f;
  std::string error;
  ASSERT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/flow/" + prog.file, f, error)) << error;

  maxwell_glsl_structured = form == STATIC;
  maxwell_glsl_stack_vars = form == VARIABLES;
  maxwell_result *r = maxwell_fixture_translate(f);
  ASSERT_NE(r->glsl, nullptr) << r->error;
  const std::string glsl = r->glsl;
  // The form asked for is the form emitted (static programs that cannot be
  // resolved keep arrays).
  const bool arrays = glsl.find("uint ssy[16];") != std::string::npos;
  const bool variables = glsl.find("uint ssy0 = 0u") != std::string::npos;
  EXPECT_EQ(variables, form == VARIABLES);
  if (form == ARRAYS) EXPECT_TRUE(arrays);

  shk_compute c;
  c.cs.result = r;
  c.cs.cb[1] = f.consts;
  c.local[0] = kInvocations;
  for (int k = 0; k < kRegisters; k++) c.capture.push_back(k);
  const bool ran = shk_run_compute(vk, c, error);
  maxwell_free(r);
  ASSERT_TRUE(ran) << error;
  ASSERT_EQ(c.captured.size(), size_t(kInvocations) * kRegisters);

  const uint64_t *words = reinterpret_cast<const uint64_t *>(f.code.data());
  flow_interp_input in;
  in.words = words;
  in.nwords = maxwell_program_words(words, f.limit / 8);
  in.cb[1] = f.consts;
  for (uint32_t t = 0; t < kInvocations; t++) {
    SCOPED_TRACE("invocation " + std::to_string(t));
    in.tid[0] = t;
    flow_interp_state st;
    ASSERT_TRUE(flow_interp_run(in, st, error)) << error;
    for (int k = 0; k < kRegisters; k++) {
      const uint32_t gpu = c.captured[t * kRegisters + k];
      EXPECT_EQ(gpu, st.r[k]) << "r" << k;
      const int64_t hand = prog.expect(t, k);
      if (hand >= 0) EXPECT_EQ(int64_t(st.r[k]), hand) << "r" << k << " by hand";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, FlowOnLavapipe,
                         ::testing::Combine(::testing::Range(0, int(std::size(kPrograms))),
                                            ::testing::Values(ARRAYS, VARIABLES, STATIC)),
                         [](const ::testing::TestParamInfo<std::tuple<int, stack_form>> &info) {
                           std::string name = kPrograms[std::get<0>(info.param)].file;
                           name = name.substr(3, name.size() - 7);  // cs_X.mxw -> X
                           return name + "_" + kFormNames[std::get<1>(info.param)];
                         });

// BRA with a condition-code test branches only when the test holds. The
// flags come from the value v = tid - 4 of eight invocations: I2I.CC sets
// zero and sign from it, IADD.CC its carry (set from tid 4 on). Each test
// leaves 1 in its register when the branch is taken and 2 when not; the
// structurer must not turn any of these into an unconditional jump.
TEST(FlowConditionCodes, BranchesTestTheFlags) {
  struct cc_case {
    const char *name;
    unsigned test;
    bool (*taken)(int v);
  };
  const cc_case rows[] = {
      {"F", 0x0, [](int) { return false; }},      {"LT", 0x1, [](int v) { return v < 0; }},
      {"EQ", 0x2, [](int v) { return v == 0; }},  {"LE", 0x3, [](int v) { return v <= 0; }},
      {"GT", 0x4, [](int v) { return v > 0; }},   {"NE", 0x5, [](int v) { return v != 0; }},
      {"GE", 0x6, [](int v) { return v >= 0; }},  {"LO", 0x11, [](int v) { return v < 0; }},
      {"SFF", 0x12, [](int v) { return v >= 0; }}, {"LS", 0x13, [](int v) { return v <= 0; }},
      {"HI", 0x14, [](int v) { return v > 0; }},  {"SFT", 0x15, [](int v) { return v < 0; }},
      {"HS", 0x16, [](int v) { return v >= 0; }},
  };
  mx_program p;
  p.add(mxa::s2r_tid(0));
  p.add(mxa::iadd32i(1, 0, uint32_t(-4)));
  // I2I.S32.S32.CC r2 = r1; IADD.CC r3 = r0 + (-4).
  p.add(mxa::word(uint64_t(0x5CE0) << 48 | 1ull << 47 | 1ull << 13 | 1ull << 12 | 2ull << 10 | 2ull << 8 |
                  uint64_t(1) << 20 | 2));
  p.add(mxa::word(uint64_t(0x3810) << 48 | 1ull << 47 | 1ull << 56 | uint64_t(0x7FFFC) << 20 | uint64_t(0) << 8 | 3));
  for (size_t k = 0; k < std::size(rows); k++) {
    const unsigned d = 8 + unsigned(k);
    const std::string after = "after" + std::to_string(k);
    p.add(mxa::mov32i(d, 1));
    p.add(mxa::transfer(0xE24, after, rows[k].test));
    p.add(mxa::mov32i(d, 2));
    p.label(after);
  }
  p.add(mxa::exit_()).add(mxa::self_branch());
  const std::vector<uint64_t> words = p.words();
  vkh_context vk;
  std::string error;
  ASSERT_TRUE(vkh_init(vk, error)) << error;
  for (int structured : {0, 1}) {
    SCOPED_TRACE(structured ? "structuring asked for" : "state machine");
    maxwell_glsl_structured = structured;
    maxwell_result *r = maxwell_translate(words.data(), uint32_t(words.size() * 8), MAXWELL_STAGE_CS, nullptr);
    maxwell_glsl_structured = 0;
    ASSERT_NE(r->glsl, nullptr) << r->error;
    shk_compute c;
    c.cs.result = r;
    c.local[0] = kInvocations;
    for (size_t k = 0; k < std::size(rows); k++) c.capture.push_back(8 + int(k));
    const bool ran = shk_run_compute(vk, c, error);
    maxwell_free(r);
    ASSERT_TRUE(ran) << error;
    ASSERT_EQ(c.captured.size(), kInvocations * std::size(rows));
    for (uint32_t t = 0; t < kInvocations; t++)
      for (size_t k = 0; k < std::size(rows); k++)
        EXPECT_EQ(c.captured[t * std::size(rows) + k], rows[k].taken(int(t) - 4) ? 1u : 2u)
            << "BRA " << rows[k].name << ", tid " << t;
  }
  vkh_shutdown(vk);
}

// KIL with a condition-code test discards only the pixels where it holds,
// and a test the flags cannot answer (overflow) fails the translation. The
// flags come from the bits of the pixel centre's x minus those of 2.0
// (negative left of x = 2) through I2I.CC.
TEST(FlowConditionCodes, KillTestsTheFlags) {
  auto program = [](unsigned test) {
    mx_program p;
    p.add(mxa::word(io::ipa(4, io::A_POS, io::PASS)));
    p.add(mxa::iadd32i(6, 4, 0xC0000000u));
    p.add(mxa::word(uint64_t(0x5CE0) << 48 | 1ull << 47 | 1ull << 13 | 1ull << 12 | 2ull << 10 | 2ull << 8 |
                    uint64_t(6) << 20 | 7));
    p.add(mxa::word(uint64_t(0xE33) << 52 | test));
    for (unsigned c = 0; c < 4; c++) p.add(mxa::mov32i(c, 0x3f800000u));
    p.add(mxa::exit_()).add(mxa::self_branch());
    return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
  };
  struct kil_case {
    const char *name;
    unsigned test;
    bool (*discarded)(uint32_t x);
  };
  const kil_case rows[] = {
      {"T", 0xF, [](uint32_t) { return true; }},
      {"F", 0x0, [](uint32_t) { return false; }},
      {"LT", 0x1, [](uint32_t x) { return x < 2; }},
      {"GE", 0x6, [](uint32_t x) { return x >= 2; }},
  };
  vkh_context vk;
  std::string error;
  ASSERT_TRUE(vkh_init(vk, error)) << error;
  for (const kil_case &row : rows) {
    SCOPED_TRACE(std::string("KIL ") + row.name);
    const std::vector<uint8_t> code = program(row.test);
    maxwell_result *r = maxwell_translate(code.data(), uint32_t(code.size()), MAXWELL_STAGE_FS, nullptr);
    ASSERT_NE(r->glsl, nullptr) << r->error;
    shk_graphics g;
    g.fs.result = r;
    const bool ran = shk_run_graphics(vk, g, error);
    maxwell_free(r);
    ASSERT_TRUE(ran) << error;
    for (uint32_t y = 0; y < g.height; y++)
      for (uint32_t x = 0; x < g.width; x++)
        EXPECT_EQ(g.targets[0][(y * g.width + x) * 4], row.discarded(x) ? 0u : 0x3f800000u) << x << "," << y;
  }
  vkh_shutdown(vk);
  const std::vector<uint8_t> overflow = program(0x10);
  maxwell_result *r = maxwell_translate(overflow.data(), uint32_t(overflow.size()), MAXWELL_STAGE_FS, nullptr);
  EXPECT_EQ(r->glsl, nullptr);
  EXPECT_NE(std::string(r->error).find("KIL with condition-code test 0x10"), std::string::npos) << r->error;
  maxwell_free(r);
}

}  // namespace
