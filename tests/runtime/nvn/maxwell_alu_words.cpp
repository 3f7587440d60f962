// Word layout, translation and the compile-gate sweep (see maxwell_alu_words.h).
#include "maxwell_alu_words.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <random>

#include "nvn/maxwell.h"
#include "nvn/maxwell_emit.h"
#include "support/shader_gate.h"

// Turns single instruction words into whole programs, runs them through the translator and checks
// the result with the shader gate, beside bit-exact float conversions. The sweep draws random
// words of each form, translates every word alone through the layout step, and keeps those that
// yield GLSL. The kept words are then translated again in batches, and only these batches reach
// the gate.
float flt(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
// The target attribute lets the intrinsic compile without F16C enabled for the whole file; the CPU
// running it must still have it.
__attribute__((target("f16c"))) float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
__attribute__((target("f16c"))) uint16_t float_to_half(float f) {
  return uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

// Every group of four words opens with a control word, so four instructions become eight words:
// control, three instructions, control, the fourth, two NOPs. Empty input stays empty.
std::vector<uint64_t> alu_layout(const std::vector<uint64_t> &insns) {
  std::vector<uint64_t> out;
  for (uint64_t w : insns) {
    if (out.size() % 4 == 0) out.push_back(mxw::CTRL);
    out.push_back(w);
  }
  while (out.size() % 4 != 0) out.push_back(mxw::NOP);
  return out;
}

// The caller releases the result with maxwell_free.
maxwell_result *alu_translate(const std::vector<uint64_t> &insns, int stage) {
  const std::vector<uint64_t> words = alu_layout(insns);
  const size_t start = stage == MAXWELL_STAGE_CS ? 0 : 128;
  std::vector<uint8_t> code(start + words.size() * 8, 0);
  if (start) {
    const uint32_t target0 = 0xF;  // colour target 0, all four components
    memcpy(code.data() + 120, &target0, 4);
  }
  memcpy(code.data() + start, words.data(), words.size() * 8);
  shader_key key{};
  key.glsl = 1;
  return maxwell_translate(code.data(), uint32_t(code.size()), stage, &key);
}

void alu_sweep(const std::vector<alu_form> &forms, int stage, unsigned per_form, uint32_t seed,
               const std::function<bool(uint64_t word, const std::string &error)> &may_fail) {
  // The same seed draws the same words on every run, so a failure can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> good;
  for (const alu_form &f : forms) {
    SCOPED_TRACE(f.name);
    // Masks the top k bits: k = 13 gives 0xFFF8000000000000. k must be at least 1, since shifting
    // by 64 is undefined.
    const uint64_t fixed = f.k >= 64 ? ~0ull : ~0ull << (64 - f.k);
    unsigned made = 0;
    for (unsigned tries = 0; made < per_form && tries < per_form * 64; tries++) {
      uint64_t w = (rng() & ~fixed) | (uint64_t(f.t16) << 48 & fixed);
      const mx_op op = maxwell_classify(w);
      // A negative op accepts any operation whose after_half is set.
      if (f.op >= 0 ? op != f.op : !maxwell_op_info(op)->after_half) continue;
      // Counted before translation, so refused words count towards per_form too.
      made++;
      maxwell_result *r = alu_translate({w}, stage);
      if (!r->glsl && std::string(r->error) == "cbuf index out of range" && (w >> 38) & 1) {
        // The finishing pass refuses constant buffers above 17 for every
        // family; try the word again with a buffer below 16.
        maxwell_free(r);
        w &= ~(1ull << 38);
        r = alu_translate({w}, stage);
      }
      if (!r->glsl) {
        EXPECT_TRUE(may_fail(w, r->error)) << std::hex << w << ": " << r->error;
      } else {
        good.push_back(w);
      }
      maxwell_free(r);
    }
    EXPECT_EQ(made, per_form) << "too few words of the form";
  }
  // The validator's time grows faster than the program, so the words are
  // gated in programs of a few hundred lines.
  for (size_t at = 0; at < good.size(); at += 96) {
    const std::vector<uint64_t> part(good.begin() + at, good.begin() + std::min(good.size(), at + 96));
    maxwell_result *r = alu_translate(part, stage);
    ASSERT_NE(r->glsl, nullptr) << r->error;
    std::string err;
    EXPECT_TRUE(shader_gate(r, nullptr, err)) << err;
    maxwell_free(r);
  }
}
