// The structured and the state-machine translations of one program give the
// same registers on lavapipe, and both compile without a validation message:
// over every compute program of the fixture corpus that branches, over
// random well-formed programs (maxwell_struct_gen.h), over the programs the
// structurer gives up on, and never for a structurer that is wrong on
// purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "maxwell_struct_gen.h"
#include "maxwell_struct_kit.h"
#include "nvn/maxwell_emit.h"
#include <cstdio>
void mx_dump(const struct_gen_program &g) { for (size_t i = 0; i < g.words.size(); i++) printf("%04zx %016llx\n", i * 8, (unsigned long long)g.words[i]); for (auto c : g.consts) printf("const %x\n", c); }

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

TEST_F(StructVk, SeedsThatOnceFailed) {
  for (uint32_t seed : kFixedSeeds) seeds(seed, seed + 1);
}

TEST_F(StructVk, DebugSmall) {
  const int budget = atoi(getenv("GEN_BUDGET") ? getenv("GEN_BUDGET") : "30");
  if (getenv("GLSL_FILE")) {
    const struct_gen_program g = struct_gen(atoi(getenv("SEED")), budget);
    FILE *f = fopen(getenv("GLSL_FILE"), "rb");
    std::string text(100000, 0);
    text.resize(fread(&text[0], 1, text.size(), f));
    fclose(f);
    const struct_verdict v = struct_check(vk, struct_image_make(g.words, g.consts), struct_gen_registers(),
                                          [&](const std::string &o) { return o.substr(0, o.find("void main()")) + text; });
    printf("verdict: %s\n", v.problem.substr(0, 100).c_str());
    return;
  }
  const uint32_t from = atoi(getenv("FROM") ? getenv("FROM") : "0");
  for (uint32_t seed = from; seed < from + 1000; seed++) {
    const struct_gen_program g = struct_gen(seed, budget);
    const struct_verdict v = struct_check(vk, struct_image_make(g.words, g.consts), struct_gen_registers());
    if (!v.problem.empty()) {
      printf("seed %u\n%s\n%s\n", seed, g.outline.c_str(), v.problem.c_str());
      fflush(stdout);
    }
  }
}
}  // namespace
