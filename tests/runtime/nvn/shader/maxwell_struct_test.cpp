// The structurer's text for the shapes it is built around (loops, breaks
// and continues made from branches, the else made from a branch at the end
// of a conditional, the dispatch chain of a forward jump table, the exit
// flag), the programs it gives up on (each counted once, each still a
// working state machine), the 256-region bound, the counter line, and the
// backward search for a jump table's load (maxwell_flow_test has the rest of
// its cases: buffers, sizes, the 256-instruction bound, far loads). Runs with CORVHOST_VK_STATIC_STACKS=1; the structurer
// follows the device default.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "maxwell_struct_gen.h"
#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/maxwell_flow.h"
#include "support/shader_gate.h"

namespace {

using namespace mxa;

struct translated {
  maxwell_result *r = nullptr;
  std::string glsl;
  maxwell_struct_stats before{}, after{};
  bool structured = false;
  translated(mx_program &p, const std::vector<uint32_t> &consts = {}, bool on = true, const shader_key *key = nullptr) {
    const std::vector<uint64_t> w = p.words();
    const uint32_t limit = std::max<uint32_t>(uint32_t(w.size() * 8), 0x100);
    std::vector<uint8_t> bytes(limit + consts.size() * 4, 0);
    memcpy(bytes.data(), w.data(), w.size() * 8);
    if (!consts.empty()) memcpy(bytes.data() + limit, consts.data(), consts.size() * 4);
    maxwell_glsl_structured = on;
    maxwell_const_data = bytes.data() + limit;
    maxwell_const_size = uint32_t(consts.size() * 4);
    before = maxwell_struct_counters();
    r = maxwell_translate(bytes.data(), limit, MAXWELL_STAGE_CS, key);
    after = maxwell_struct_counters();
    maxwell_glsl_structured = 0;
    maxwell_const_data = nullptr;
    maxwell_const_size = 0;
    glsl = r->glsl ? r->glsl : "";
    structured = r->glsl && glsl.find("switch (pc)") == std::string::npos;
    std::string error;
    EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
  }
  ~translated() { maxwell_free(r); }
  // The body after the declarations.
  std::string body() const {
    const size_t at = glsl.find("void main() {\n");
    return at == std::string::npos ? glsl : glsl.substr(at);
  }
  int structured_count() const { return int(after.structured - before.structured); }
  int kept_count() const { return int(after.kept - before.kept); }
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- The shapes ----

TEST(Structure, OneLoopIsADoWhileOnItsLatchAndTheLastExitSetsAndClearsTheEndFlag) {
  mx_program p;
  p.label("head").add(iadd32i(1, 1, 1)).add(isetp_imm(0, 1, 5, LT)).add(bra("head"), 0);
  p.add(exit_()).add(self_branch());
  translated t(p);
  ASSERT_TRUE(t.structured) << t.glsl;
  EXPECT_TRUE(has(t.body(), "    do {\n")) << t.body();
  EXPECT_TRUE(has(t.body(), "    } while (p0);\n")) << t.body();
  EXPECT_FALSE(has(t.body(), "continue;") || has(t.body(), "break;")) << t.body();
  // The one flag is the exit's.
  EXPECT_TRUE(has(t.body(), "  bool g0 = false;\n")) << t.body();
  EXPECT_FALSE(has(t.body(), "bool g1")) << t.body();
  EXPECT_TRUE(has(t.body(), "    g0 = true;\n    g0 = false;\n}")) << t.body();
}

TEST(Structure, ABranchToRightAfterTheLoopBreaksOutOfIt) {
  mx_program p;
  p.label("head").add(iadd32i(1, 1, 1)).add(bra("after"), 1).add(isetp_imm(0, 1, 5, LT)).add(bra("head"), 0);
  p.label("after").add(iadd32i(2, 2, 1)).add(exit_()).add(self_branch());
  translated t(p);
  ASSERT_TRUE(t.structured) << t.glsl;
  const std::string b = t.body();
  const size_t loop = b.find("    do {\n"), end = b.find("    } while (p0);\n");
  ASSERT_NE(loop, std::string::npos) << b;
  ASSERT_NE(end, std::string::npos) << b;
  const size_t brk = b.find("      g0 = p1;\n      if (g0) {\n        break;\n      }\n");
  EXPECT_TRUE(brk > loop && brk < end) << b;
  // After the loop only the label: the flag is cleared, nothing is guarded.
  EXPECT_EQ(b.find("    } while (p0);\n    g0 = false;\n    {"), end) << b;
  EXPECT_FALSE(has(b, "if (!(g0))")) << b;
}

TEST(Structure, TwoLatchesMakeOneLoopWithAContinueForTheNearerOne) {
  mx_program p;
  p.label("head").add(iadd32i(1, 1, 1)).add(isetp_imm(1, 1, 3, LT)).add(bra("head"), 1);
  p.add(iadd32i(2, 2, 1)).add(isetp_imm(0, 2, 4, LT)).add(bra("head"), 0);
  p.add(exit_()).add(self_branch());
  translated t(p);
  ASSERT_TRUE(t.structured) << t.glsl;
  const std::string b = t.body();
  // The label is the loop's first statement; the flag numbers follow the
  // order the labels were made in (the exit's comes later).
  EXPECT_TRUE(has(b, "    do {\n      g0 = false;\n")) << b;
  EXPECT_TRUE(has(b, "      g0 = p1;\n      if (g0) {\n        continue;\n      }\n")) << b;
  EXPECT_TRUE(has(b, "    } while ((p0) || (g0));\n")) << b;
}

TEST(Structure, ABranchAtTheEndOfAConditionalMakesAnElse) {
  mx_program p;
  p.add(bra("other"), 0).add(mov32i(1, 1)).add(bra("end"));
  p.label("other").add(mov32i(1, 2)).label("end").add(iadd32i(1, 1, 4)).add(exit_()).add(self_branch());
  translated t(p);
  ASSERT_TRUE(t.structured) << t.glsl;
  const std::string b = t.body();
  EXPECT_TRUE(has(b, "    if (!p0) {\n    r1 = 0x00000001u;\n")) << b;
  EXPECT_TRUE(has(b, "    }\n    else {\n    r1 = 0x00000002u;\n    }\n")) << b;
}

TEST(Structure, AForwardTableDispatchesThroughAChainOfGuards) {
  mx_program p;
  p.add(ldc(2, 1, 1, 0)).label("brx").add(brx(2)).add(iadd32i(3, 3, 0x10));
  p.label("t0").add(iadd32i(3, 3, 1)).label("t1").add(iadd32i(3, 3, 2)).label("t2").add(iadd32i(3, 3, 4));
  p.add(exit_()).add(self_branch());
  p.words();
  const uint32_t base = p.at("brx") + 8;
  const std::vector<uint32_t> table = {p.at("t0") - base, p.at("t2") - base, p.at("t1") - base};
  translated t(p, table);
  ASSERT_TRUE(t.structured) << t.glsl;
  const std::string b = t.body();
  char t0[16], t1[16];
  snprintf(t0, sizeof t0, "0x%xu", p.at("t0"));
  snprintf(t1, sizeof t1, "0x%xu", p.at("t1"));
  // Leave when no target matched; the code before the first target runs
  // only without a dispatch; each target resets the variable so the guards
  // after it pass; the last target is unguarded.
  EXPECT_TRUE(has(b, "    g0 = brx_t0 == 1u;\n    if (!(g0)) {\n      if (brx_t0 == 0u) {\n    {")) << b;
  EXPECT_TRUE(has(b, std::string("      if (brx_t0 <= ") + t0 + ") {\n    brx_t0 = 0u;\n")) << b;
  EXPECT_TRUE(has(b, std::string("      if (brx_t0 <= ") + t1 + ") {\n    brx_t0 = 0u;\n")) << b;
  EXPECT_TRUE(has(b, "      }\n    brx_t0 = 0u;\n")) << b;
  EXPECT_TRUE(has(b, "  uint brx_t0 = 0u;\n")) << b;
}

TEST(Structure, AProgramWithoutBranchesNeverReachesTheStructurer) {
  mx_program p;
  p.add(iadd32i(1, 1, 1)).add(exit_()).add(self_branch());
  translated t(p);
  EXPECT_EQ(t.structured_count() + t.kept_count(), 0);
  EXPECT_TRUE(has(t.body(), "  do {\n")) << t.body();
  EXPECT_TRUE(has(t.body(), "  } while (false);\n")) << t.body();
}

// ---- Giving up ----

// A program from its words (the builders of maxwell_struct_gen.h).
mx_program from_words(const std::vector<uint64_t> &w) {
  mx_program p;
  for (size_t i = 1; i < w.size(); i++)
    if (i % 4) p.add_word(w[i]);
  return p;
}

TEST(Structure, ProgramsItCannotStructureKeepTheStateMachineAndCountOnce) {
  for (const struct_give_up &row : struct_give_ups()) {
    SCOPED_TRACE(row.what);
    mx_program p = from_words(row.words);
    translated t(p);
    ASSERT_NE(t.r->glsl, nullptr) << t.r->error;
    EXPECT_FALSE(t.structured);
    EXPECT_EQ(t.kept_count(), 1);
    EXPECT_EQ(t.structured_count(), 0);
    EXPECT_TRUE(has(t.glsl, "  uint pc = 8u;\n")) << "the resolved stacks' state machine";
    EXPECT_FALSE(has(t.glsl, "bool g0")) << "no flag of the refused tree is declared";
  }
}

TEST(Structure, TwoHundredFiftySixNestedConditionalsAreStillStructured) {
  mx_program p = from_words(struct_nested_ifs(256));
  translated t(p);
  EXPECT_TRUE(t.structured);
  EXPECT_EQ(t.structured_count(), 1);
}

TEST(Structure, ProgramsItIsNotOfferedCountNothing) {
  struct row {
    const char *what;
    bool on;
    bool glsl_key;
    std::function<mx_program()> make;
  };
  auto disagree = [] {
    // Two paths reach the join with different stacks.
    mx_program p;
    p.add(ssy("j")).add(bra("j"), 0).add(sync_()).label("j").add(exit_()).add(self_branch());
    return p;
  };
  auto plain = [] {
    mx_program p;
    p.add(bra("j"), 0).add(iadd32i(1, 1, 1)).label("j").add(exit_()).add(self_branch());
    return p;
  };
  const row rows[] = {
      {"stacks kept", true, true, disagree},
      {"structuring off", false, true, plain},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mx_program p = r.make();
    translated t(p, {}, r.on);
    EXPECT_FALSE(t.structured);
    EXPECT_EQ(t.kept_count() + t.structured_count(), 0);
  }
  // A key that asks for another target than GLSL is offered and refused.
  shader_key key{};
  key.glsl = 0;
  mx_program p = plain();
  translated t(p, {}, true, &key);
  EXPECT_FALSE(t.structured);
  EXPECT_EQ(t.kept_count(), 1);
}

TEST(Structure, TheCountersLineEveryFiveHundredPrograms) {
  mx_program p = from_words(struct_nested_ifs(2));
  translated probe(p);
  ASSERT_TRUE(probe.structured);
  testing::internal::CaptureStderr();
  for (maxwell_struct_stats s = maxwell_struct_counters(); (s.structured + s.kept) % 500 != 499;
       s = maxwell_struct_counters()) {
    translated t(p);
  }
  const std::string quiet = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  { translated t(p); }
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(has(quiet, "[shader] structured"));
  const maxwell_struct_stats s = maxwell_struct_counters();
  char want[128];
  snprintf(want, sizeof want, "[shader] structured: %u shaders, %u kept the state machine\n", s.structured, s.kept);
  EXPECT_TRUE(has(line, want)) << line;
}

// ---- The backward search for a jump table's load ----

TEST(Structure, TheLoadSearchStopsAtWritesAndBranchesThatDoNotLandBetween) {
  struct ldc_case {
    const char *what;
    std::function<void(mx_program &)> between;
    int32_t want;
  };
  const ldc_case rows[] = {
      {"nothing between", [](mx_program &) {}, 0x40},
      {"another write to the register", [](mx_program &p) { p.add(iadd32i(2, 2, 4)); }, -1},
      {"a BRA back to the load", [](mx_program &p) { p.add(bra("load"), 0); }, -1},
      {"a BRA past the BRX", [](mx_program &p) { p.add(bra("past"), 0); }, -1},
      {"a BRA to the word after it", [](mx_program &p) { p.add(bra("next"), 0).label("next"); }, 0x40},
      {"a 128-bit load into r0..r3 far back",
       [](mx_program &p) {
         p.add(ldc(0, 1, 1, 0x80, 6));
         for (int k = 0; k < 32; k++) p.add(nop());
       },
       -1},
      {"a 64-bit load into r0..r1 far back",
       [](mx_program &p) {
         p.add(ldc(0, 1, 1, 0x80, 5));
         for (int k = 0; k < 32; k++) p.add(nop());
       },
       0x40},
  };
  for (const ldc_case &row : rows) {
    SCOPED_TRACE(row.what);
    mx_program p;
    p.label("load").add(ldc(2, 1, 1, 0x40));
    row.between(p);
    p.label("brx").add(brx(2)).add(exit_()).label("past").add(exit_()).add(self_branch());
    const std::vector<uint64_t> w = p.words();
    const uint32_t n = maxwell_program_words(w.data(), uint32_t(w.size()));
    EXPECT_EQ(brx_table_ldc(w.data(), p.at("brx") / 8, n), row.want);
  }
}

}  // namespace
