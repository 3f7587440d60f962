// Code hashes and the stale-program fingerprints of shader stages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/api/nvn_program.h"
#include "nvn/shader/shader_hash.h"
#include "support/own_process.h"

namespace {

// Exercises hashing and fingerprints on stages that are mere views of byte vectors: a stage holds
// the address of the vector's data, so the vector must outlive it and must not reallocate, and a
// test changes the code by writing to the vector. A fingerprint starts zeroed and takes its
// samples on the first check, which puts it in state 1. State 2 follows when a later check sees a
// difference, or at once when the stage is too small, and it is final.
program_stage stage_of(const std::vector<uint8_t> &code, uint32_t offset, uint32_t const_size = 0) {
  program_stage s{};
  s.code = reinterpret_cast<uint64_t>(code.data());
  s.const_offset = offset;
  s.const_size = const_size;
  return s;
}

// 37 is odd, so the bytes repeat only after 256 and neighbouring bytes differ.
std::vector<uint8_t> code_of(size_t n) {
  std::vector<uint8_t> c(n);
  for (size_t i = 0; i < n; i++) c[i] = uint8_t(i * 37 + 11);
  return c;
}

TEST(ShaderHash, CodeAndStageHashes) {
  EXPECT_EQ(shader_code_hash(nullptr, 0), 0xcbf29ce484222325ull);
  // "a": one step of FNV-1a 64.
  EXPECT_EQ(shader_code_hash("a", 1), 0xaf63dc4c8601ec8cull);
  const std::vector<uint8_t> c = code_of(200);
  const program_stage s = stage_of(c, 150, 50);
  // The stage ends at const_offset + const_size, 150 + 50 = 200 bytes, the whole vector.
  EXPECT_EQ(shader_stage_hash(&s), shader_code_hash(c.data(), 200)) << "code and constants together";
  EXPECT_EQ(shader_stage_hash(nullptr), 0u);
  const program_stage none = stage_of(c, 0, 50);
  EXPECT_EQ(shader_stage_hash(&none), 0u) << "no constant offset, no hash";
}

// The stale-code log stops after 16 lines in a process, which both cases
// spend: each runs in a process of its own.
TEST(ShaderFingerprint, NoticesChangedCodeBySamplesAndSize) {
  testsupport::in_own_process([] {
    std::vector<uint8_t> c = code_of(400);
    const program_stage s = stage_of(c, 400);
    shader_fp fp{};
    shader_fp_check(&fp, &s, "vs");
    ASSERT_EQ(fp.state, 1);
    EXPECT_EQ(fp.hash, shader_stage_hash(&s));
    EXPECT_EQ(fp.size, 400u);
    uint32_t w0;
    memcpy(&w0, c.data() + 128, 4);
    EXPECT_EQ(fp.samples[0], w0) << "from 132 bytes on, the first sample is at byte 128";
    // A byte no sample covers: still the same program.
    c[8] ^= 0xff;
    // The full hash would differ by now, so the check compares samples and size only and does not
    // hash the code again.
    EXPECT_FALSE(shader_fp_check(&fp, &s, "vs"));
    EXPECT_EQ(fp.state, 1);
    // A sampled word changed: stale, with the log line.
    testing::internal::CaptureStderr();
    c[128] ^= 0xff;
    EXPECT_TRUE(shader_fp_check(&fp, &s, "vs")) << "the caller translates the new code";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fp.state, 2);
    EXPECT_TRUE(shader_fp_check(&fp, &s, "vs")) << "stays stale, also after the code returns";
    EXPECT_NE(log.find("[shader] stale program: code "), std::string::npos) << log;
    // Both sizes are 400 bytes, 0x190: the changed sample alone made the stage stale.
    EXPECT_NE(log.find("(stage vs, 0x190 -> 0x190 bytes)\n"), std::string::npos) << log;
    // A changed size is stale too; once stale, never compared again.
    shader_fp g{};
    const program_stage t = stage_of(c, 100);
    shader_fp_check(&g, &t, "fs");
    uint32_t first;
    memcpy(&first, c.data(), 4);
    EXPECT_EQ(g.samples[0], first) << "a stage of 100 bytes is sampled at byte 0";
    // The same bytes at the same address, only four more of them: 0x64 becomes 0x68.
    const program_stage longer = stage_of(c, 104);
    testing::internal::CaptureStderr();
    shader_fp_check(&g, &longer, "fs");
    shader_fp_check(&g, &longer, "fs");
    const std::string log2 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.state, 2);
    EXPECT_NE(log2.find("(stage fs, 0x64 -> 0x68 bytes)\n"), std::string::npos) << log2;
  });
}

TEST(ShaderFingerprint, TinyStagesAreUnusableAndTheLogStopsAt16) {
  testsupport::in_own_process([] {
    // Three bytes cannot fill even one four-byte sample.
    const std::vector<uint8_t> c = code_of(3);
    const program_stage s = stage_of(c, 3);
    shader_fp fp{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(shader_fp_check(&fp, &s, "gs"));
    EXPECT_FALSE(shader_fp_check(&fp, &s, "gs")) << "unusable is not stale: nothing to translate again";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // State 2 is shared by stale and unusable stages, so the return value and not the state tells
    // the caller whether to translate again.
    EXPECT_EQ(fp.state, 2);
    std::vector<uint8_t> big = code_of(64);
    testing::internal::CaptureStderr();
    // Each round takes a fresh fingerprint and shrinks the stage from 64 to 60 bytes, giving 20
    // stale programs for 16 log lines. The state still has to change in the last four rounds.
    for (int i = 0; i < 20; i++) {
      shader_fp f{};
      program_stage a = stage_of(big, 64), b = stage_of(big, 60);
      shader_fp_check(&f, &a, "cs");
      shader_fp_check(&f, &b, "cs");
      EXPECT_EQ(f.state, 2);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = log.find("stale program"); at != std::string::npos; at = log.find("stale program", at + 1)) lines++;
    EXPECT_EQ(lines, 16u);
  });
}

}  // namespace
