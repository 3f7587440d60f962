// Every control-flow fixture program (tests/fixtures/shaders/flow) runs on
// lavapipe in eight invocations with the branch stacks as arrays, as
// variables and resolved statically; each invocation's registers must equal
// the CPU interpreter's, and a few values worked out by hand from each
// program's meaning check the interpreter itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "maxwell_flow_interp.h"
#include "nvn/maxwell_emit.h"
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

}  // namespace
