// The structured and the state-machine translations of one program give the
// same registers on lavapipe, and both compile without a validation message:
// over every compute program of the fixture corpus that branches, over
// random well-formed programs and random graphs with gotos anywhere
// (maxwell_struct_gen.h), over the programs the
// structurer gives up on, and never for a structurer that is wrong on
// purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "maxwell_struct_gen.h"
#include "maxwell_struct_kit.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/maxwell_fixture.h"

namespace {

// Seeds that once failed; they run before the random sweep.
const uint32_t kFixedSeeds[] = {1004, 1112, 1175, 1329};

constexpr uint32_t kShards = 4;
constexpr uint32_t kSeedsPerShard = 100;

class StructVk : public ::testing::Test {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
  }
  void TearDown() override { vkh_shutdown(vk); }

  // Checks seeds [from, to); returns how many were structured.
  uint32_t seeds(uint32_t from, uint32_t to) {
    uint32_t structured = 0;
    for (uint32_t seed = from; seed < to; seed++) {
      const struct_gen_program g = struct_gen(seed);
      const struct_verdict v = struct_check(vk, struct_image_make(g.words, g.consts), struct_gen_registers());
      EXPECT_EQ(v.problem, "") << "seed " << seed << "\n" << g.outline;
      structured += v.structured;
    }
    return structured;
  }
};

class StructRandom : public StructVk, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StructRandom, StructuredEqualsTheStateMachine) {
  const uint32_t from = 1000 + GetParam() * kSeedsPerShard;
  const uint32_t structured = seeds(from, from + kSeedsPerShard);
  // The sweep is about the structured form: nearly every program must get it.
  EXPECT_GE(structured, kSeedsPerShard * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Shards, StructRandom, ::testing::Range(0u, kShards));

// Random graphs with gotos anywhere forward, counted backward branches and
// irreducible loops (struct_graph_gen), kGraphSegments to a program: each
// shard checks kGraphProgramsPerShard programs, so the shards together check
// kGraphShards * kGraphProgramsPerShard * kGraphSegments graphs.
// STRUCT_GRAPH_PROGRAMS=n checks n programs per shard instead (a longer
// sweep: ctest -R StructGraph with the variable set).
constexpr int kGraphSegments = 8;
constexpr uint32_t kGraphShards = 10;
constexpr uint32_t kGraphProgramsPerShard = 250;

class StructGraph : public StructVk, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StructGraph, StructuredEqualsTheStateMachine) {
  uint32_t programs = kGraphProgramsPerShard;
  if (const char *v = getenv("STRUCT_GRAPH_PROGRAMS")) programs = uint32_t(strtoul(v, nullptr, 10));
  const uint32_t from = 100000 + GetParam() * 1000000;
  uint32_t structured = 0;
  for (uint32_t seed = from; seed < from + programs; seed++) {
    const struct_gen_program g = struct_graph_gen(seed, kGraphSegments);
    const struct_verdict v = struct_check(vk, struct_image_make(g.words), struct_graph_registers(kGraphSegments));
    EXPECT_EQ(v.problem, "") << "seed " << seed << "\n" << g.outline;
    structured += v.structured;
    if (!v.problem.empty()) break;
  }
  EXPECT_GE(structured, programs * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Shards, StructGraph, ::testing::Range(0u, kGraphShards));

// The path b1 -> b5 -> b6 of struct_entered_else reaches b7 (invocations 0
// and 1 take it).
TEST_F(StructVk, CodeAfterAnElseThatABranchIntoTheIfReachesRuns) {
  const struct_verdict v = struct_check(vk, struct_image_make(struct_entered_else()), {1});
  EXPECT_EQ(v.problem, "");
  EXPECT_TRUE(v.structured);
}

// The same when the label the branch into the conditional reaches lies
// inside a conditional of that code (invocations 0 and 1 take the path
// b1 -> b6 -> b7 -> b8).
TEST_F(StructVk, CodeAfterAnElseThatABranchIntoANestedConditionalReachesRuns) {
  const struct_verdict v = struct_check(vk, struct_image_make(struct_entered_nested_else()), {1});
  EXPECT_EQ(v.problem, "");
  EXPECT_TRUE(v.structured);
}

// A branch to address 0 means the first instruction, after the control word.
TEST_F(StructVk, ALoopBackToTheFirstInstructionRuns) {
  const struct_verdict v = struct_check(vk, struct_image_make(struct_loop_to_start()), {1, 2});
  EXPECT_EQ(v.problem, "");
  EXPECT_TRUE(v.structured);
}

TEST_F(StructVk, SeedsThatOnceFailed) {
  for (uint32_t seed : kFixedSeeds) seeds(seed, seed + 1);
}

// Every compute program of the fixture corpus that branches.
TEST_F(StructVk, FixtureCorpus) {
  int branchy = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(VELL_SHADER_FIXTURES)) {
    if (e.path().extension() != ".mxw") continue;
    maxwell_fixture f;
    std::string error;
    ASSERT_TRUE(maxwell_fixture_load(e.path().string(), f, error)) << error;
    if (f.stage != MAXWELL_STAGE_CS || !f.expect_glsl) continue;
    SCOPED_TRACE(e.path().filename().string());
    const size_t n = f.limit ? f.limit / 8 : f.words.size();
    const std::vector<uint64_t> words(f.words.begin(), f.words.begin() + std::min(n, f.words.size()));
    std::vector<int> regs;
    for (int r = 0; r < 16; r++) regs.push_back(r);
    const struct_verdict v = struct_check(vk, struct_image_make(words, f.consts), regs, nullptr,
                                          e.path().parent_path().filename() == "flow");
    EXPECT_EQ(v.problem, "");
    branchy += v.branches;
  }
  EXPECT_GE(branchy, 8) << "the control-flow fixtures";
}

TEST_F(StructVk, ProgramsItGivesUpOnStillRun) {
  for (const struct_give_up &row : struct_give_ups()) {
    SCOPED_TRACE(row.what);
    const struct_verdict v = struct_check(vk, struct_image_make(row.words), {1});
    EXPECT_EQ(v.problem, "");
    EXPECT_TRUE(v.branches);
    EXPECT_FALSE(v.structured);
  }
}

// A structurer that is wrong on purpose (its text changed before it is
// compiled) must be caught within the sweep's seeds.
TEST_F(StructVk, AWrongStructurerIsCaught) {
  struct mutant {
    const char *what;
    std::regex from;
    const char *to;
  };
  const mutant mutants[] = {
      {"drops every continue", std::regex(R"( *continue;\n)"), ""},
      {"forgets the flag a second latch or-ed into a loop condition",
       std::regex(R"(\} while \(\((.*)\) \|\| \(g[0-9]+\)\);)"), "} while ($1);"},
      {"runs an else also when its if ran", std::regex(R"(\n( *)else \{)"), "\n$1if (true) {"},
      {"inverts a break's flag", std::regex(R"(if \((g[0-9]+)\) \{\n( *)break;)"), "if (!$1) {\n$2break;"},
  };
  for (const mutant &m : mutants) {
    SCOPED_TRACE(m.what);
    bool caught = false;
    for (uint32_t seed = 1000; seed < 1000 + kSeedsPerShard && !caught; seed++) {
      const struct_gen_program g = struct_gen(seed);
      bool changed = false;
      const struct_mutation wrong = [&](const std::string &text) {
        const std::string out = std::regex_replace(text, m.from, m.to);
        changed = out != text;
        return out;
      };
      const struct_verdict v = struct_check(vk, struct_image_make(g.words, g.consts), struct_gen_registers(), wrong);
      caught = changed && !v.problem.empty();
    }
    EXPECT_TRUE(caught);
  }
}

}  // namespace
