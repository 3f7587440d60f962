// Word layout, translation and the compile-gate sweep (see maxwell_alu_words.h).
#include "maxwell_alu_words.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "nvn/shader/maxwell.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/shader_gate.h"

// Turns lists of instruction words into complete programs, translates them, and generates random
// words to exercise the translator and the compile gate. alu_layout adds control words and
// padding, alu_translate wraps the result for a stage, and the form tables tell alu_random_words
// which bits to hold fixed and which operation to expect. alu_sweep then gathers the words that
// translated alone into larger programs and gates those. The bit and half conversions at the top
// serve as reference arithmetic for expected values.
float flt(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
// Copies the representation instead of converting the value, so 1.0f gives 0x3F800000, and the
// sign of zero and NaN payloads can be compared.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
// The target attribute enables the F16C intrinsic for this function alone, so the file needs no
// special compiler flag, but the CPU running it must have F16C.
__attribute__((target("f16c"))) float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
// The rounding mode is given explicitly, so the result does not depend on the current MXCSR
// rounding setting. A tie goes to the even mantissa: 1 + 2^-11 lies halfway between 0x3C00 and
// 0x3C01 and gives 0x3C00.
__attribute__((target("f16c"))) uint16_t float_to_half(float f) {
  return uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

// Four instructions a, b, c, d become CTRL a b c CTRL d NOP NOP, eight words in all. An empty list
// stays empty, with no control word.
std::vector<uint64_t> alu_layout(const std::vector<uint64_t> &insns) {
  std::vector<uint64_t> out;
  for (uint64_t w : insns) {
    // Tested before each instruction, so a control word is added only when an instruction follows
    // it.
    if (out.size() % 4 == 0) out.push_back(mxw::CTRL);
    out.push_back(w);
  }
  while (out.size() % 4 != 0) out.push_back(mxw::NOP);
  return out;
}

// The caller owns the result and must free it even when glsl is null, since error is read from the
// same object.
maxwell_result *alu_translate(const std::vector<uint64_t> &insns, int stage) {
  const std::vector<uint64_t> words = alu_layout(insns);
  // Compute code starts at byte 0; other stages leave 128 bytes in front for the header, which
  // stays zero apart from the word written below.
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

// The table is built once and returned by reference, so begin() and end() from separate calls
// belong to the same vector. k says how much of t16 counts: FADD32I has 0x0800 with k = 6, so only
// the top bits 000010 are fixed and the other 58 bits of the word vary.
const std::vector<alu_form> &alu_float_forms() {
  static const std::vector<alu_form> forms = {
      {"MUFU", 0x5080, 13, MX_MUFU},        {"RRO", 0x5C90, 13, MX_RRO},          {"RRO c", 0x4C90, 13, MX_RRO},
      {"RRO i", 0x3890, 13, MX_RRO},        {"FADD32I", 0x0800, 6, MX_FADD32I},   {"FADD", 0x5C58, 13, MX_FADD},
      {"FADD c", 0x4C58, 13, MX_FADD},      {"FADD i", 0x3858, 13, MX_FADD},      {"FMUL", 0x5C68, 13, MX_FMUL},
      {"FMUL c", 0x4C68, 13, MX_FMUL},      {"FMUL i", 0x3868, 13, MX_FMUL},      {"FMUL32I", 0x1E00, 8, MX_FMUL32I},
      {"FFMA", 0x5980, 9, MX_FFMA},         {"FFMA c", 0x4980, 9, MX_FFMA},       {"FFMA rc", 0x5180, 9, MX_FFMA},
      {"FFMA i", 0x3280, 9, MX_FFMA},       {"FFMA32I", 0x0C00, 6, MX_FFMA32I},   {"FMNMX", 0x5C60, 13, MX_FMNMX},
      {"FMNMX c", 0x4C60, 13, MX_FMNMX},    {"FMNMX i", 0x3860, 13, MX_FMNMX},    {"FSETP", 0x5BB0, 12, MX_FSETP},
      {"FSETP c", 0x4BB0, 12, MX_FSETP},    {"FSETP i", 0x36B0, 12, MX_FSETP},    {"FSET", 0x5800, 8, MX_FSET},
      {"FSET c", 0x4800, 7, MX_FSET},       {"FSET i", 0x3000, 7, MX_FSET},       {"FCMP", 0x5BA0, 12, MX_FCMP},
      {"FCMP c", 0x4BA0, 12, MX_FCMP},      {"FCMP rc", 0x53A0, 12, MX_FCMP},     {"FCMP i", 0x36A0, 12, MX_FCMP},
      {"F2I", 0x5CB0, 13, MX_F2I},          {"F2I c", 0x4CB0, 13, MX_F2I},        {"F2I i", 0x38B0, 13, MX_F2I},
      {"I2F", 0x5CB8, 13, MX_I2F},          {"I2F c", 0x4CB8, 13, MX_I2F},        {"I2F i", 0x38B8, 13, MX_I2F},
      {"F2F", 0x5CA8, 13, MX_F2F},          {"F2F c", 0x4CA8, 13, MX_F2F},        {"F2F i", 0x38A8, 13, MX_F2F},
      {"I2I", 0x5CE0, 13, MX_I2I},          {"I2I c", 0x4CE0, 13, MX_I2I},        {"I2I i", 0x38E0, 13, MX_I2I},
      {"FSWZADD", 0x50F8, 13, MX_FSWZADD},
      // Half-precision forms (offered to emit_half).
      {"HADD2", 0x5D10, 13, -1},            {"HMUL2", 0x5D08, 13, -1},            {"HMUL2 i", 0x7800, 9, -1},
      {"HMUL2 c", 0x7880, 9, -1},           {"HADD2 i", 0x7A00, 9, -1},           {"HADD2 c", 0x7A80, 9, -1},
      {"HMUL2 32I", 0x2A00, 7, -1},         {"HADD2 32I", 0x2C00, 7, -1},         {"HFMA2", 0x5D00, 13, -1},
      {"HFMA2 rc", 0x6080, 9, -1},          {"HFMA2 rc'", 0x6780, 9, -1},         {"HFMA2 cr", 0x7080, 9, -1},
      {"HFMA2 cr'", 0x7780, 9, -1},         {"HFMA2 i", 0x7000, 9, -1},           {"HFMA2 i'", 0x7500, 9, -1},
      {"HFMA2 32I", 0x2800, 7, -1},         {"HSETP2", 0x5D20, 13, -1},           {"HSET2", 0x5D18, 13, -1},
  };
  return forms;
}

// The order of entries matters for repeatability: alu_random_words draws all forms from one
// generator, so inserting or moving an entry changes the words of the forms after it for the same
// seed.
const std::vector<alu_form> &alu_int_forms() {
  static const std::vector<alu_form> forms = {
      {"VMAD", 0x5F00, 9, MX_VMAD},          {"VSETP", 0x50F0, 13, MX_VSETP},       {"MOV", 0x5C98, 13, MX_MOV},
      {"MOV c", 0x4C98, 13, MX_MOV},         {"MOV i", 0x3898, 13, MX_MOV},         {"MOV32I", 0x0100, 12, MX_MOV32I},
      {"SEL", 0x5CA0, 13, MX_SEL},           {"SEL c", 0x4CA0, 13, MX_SEL},         {"SEL i", 0x38A0, 13, MX_SEL},
      {"IADD", 0x5C10, 13, MX_IADD},         {"IADD c", 0x4C10, 13, MX_IADD},       {"IADD i", 0x3810, 13, MX_IADD},
      {"IADD32I", 0x1C00, 7, MX_IADD32I},    {"IADD3", 0x5CC0, 12, MX_IADD3},       {"IADD3 c", 0x4CC0, 12, MX_IADD3},
      {"IADD3 i", 0x38C0, 12, MX_IADD3},     {"ISCADD", 0x5C18, 13, MX_ISCADD},     {"ISCADD c", 0x4C18, 13, MX_ISCADD},
      {"ISCADD i", 0x3818, 13, MX_ISCADD},   {"ISCADD32I", 0x1400, 6, MX_ISCADD32I}, {"LEA", 0x5BD0, 13, MX_LEA},
      {"LEA c", 0x4BD0, 13, MX_LEA},         {"LEA i", 0x36D0, 13, MX_LEA},         {"ISETP", 0x5B60, 12, MX_ISETP},
      {"ISETP c", 0x4B60, 12, MX_ISETP},     {"ISETP i", 0x3660, 12, MX_ISETP},     {"ISET", 0x5B50, 12, MX_ISET},
      {"ISET c", 0x4B50, 12, MX_ISET},       {"ISET i", 0x3650, 12, MX_ISET},       {"IMNMX", 0x5C20, 13, MX_IMNMX},
      {"IMNMX c", 0x4C20, 13, MX_IMNMX},     {"IMNMX i", 0x3820, 13, MX_IMNMX},     {"SHL", 0x5C48, 13, MX_SHL},
      {"SHL c", 0x4C48, 13, MX_SHL},         {"SHL i", 0x3848, 13, MX_SHL},         {"SHR", 0x5C28, 13, MX_SHR},
      {"SHR c", 0x4C28, 13, MX_SHR},         {"SHR i", 0x3828, 13, MX_SHR},         {"LOP", 0x5C40, 13, MX_LOP},
      {"LOP c", 0x4C40, 13, MX_LOP},         {"LOP i", 0x3840, 13, MX_LOP},         {"LOP32I", 0x0400, 6, MX_LOP32I},
      {"LOP3 i", 0x3C00, 6, MX_LOP3},        {"LOP3", 0x5BE0, 13, MX_LOP3},         {"LOP3 c", 0x0200, 7, MX_LOP3},
      {"BFE", 0x5C00, 13, MX_BFE},           {"BFE c", 0x4C00, 13, MX_BFE},         {"BFE i", 0x3800, 13, MX_BFE},
      {"BFI", 0x5BF0, 13, MX_BFI},           {"BFI c", 0x4BF0, 13, MX_BFI},         {"BFI rc", 0x53F0, 13, MX_BFI},
      {"BFI i", 0x36F0, 13, MX_BFI},         {"XMAD rc", 0x5100, 9, MX_XMAD},       {"XMAD i", 0x3600, 7, MX_XMAD},
      {"XMAD", 0x5B00, 10, MX_XMAD},         {"XMAD cr", 0x4E00, 7, MX_XMAD},       {"FLO", 0x5C30, 13, MX_FLO},
      {"FLO c", 0x4C30, 13, MX_FLO},         {"FLO i", 0x3830, 13, MX_FLO},         {"PSET", 0x5088, 13, MX_PSET},
      {"PSETP", 0x5090, 13, MX_PSETP},       {"POPC", 0x5C08, 13, MX_POPC},         {"POPC c", 0x4C08, 13, MX_POPC},
      {"POPC i", 0x3808, 13, MX_POPC},       {"IMUL", 0x5C38, 13, MX_IMUL},         {"IMUL c", 0x4C38, 13, MX_IMUL},
      {"IMUL i", 0x3838, 13, MX_IMUL},       {"IMUL32I", 0x1F00, 8, MX_IMUL32I},    {"PRMT", 0x5BC0, 12, MX_PRMT},
      {"PRMT c", 0x4BC0, 12, MX_PRMT},       {"PRMT rc", 0x53C0, 12, MX_PRMT},      {"PRMT i", 0x36C0, 12, MX_PRMT},
      {"SHF l", 0x5BF8, 13, MX_SHF},         {"SHF r", 0x5CF8, 13, MX_SHF},         {"SHF l i", 0x36F8, 13, MX_SHF},
      {"SHF r i", 0x38F8, 13, MX_SHF},       {"ICMP", 0x5B40, 12, MX_ICMP},         {"ICMP c", 0x4B40, 12, MX_ICMP},
      {"ICMP rc", 0x5340, 12, MX_ICMP},      {"ICMP i", 0x3640, 12, MX_ICMP},       {"R2P", 0x5CF0, 13, MX_R2P},
      {"R2P c", 0x4CF0, 13, MX_R2P},         {"R2P i", 0x38F0, 13, MX_R2P},         {"P2R", 0x5CE8, 13, MX_P2R},
      {"P2R c", 0x4CE8, 13, MX_P2R},         {"P2R i", 0x38E8, 13, MX_P2R},         {"CSETP", 0x50A0, 13, MX_CSETP},
  };
  return forms;
}

// The same seed and table give the same words, so a reported failure can be repeated. problems
// must not be null, as failures are appended through it without a test; existing text in it is
// kept.
std::vector<uint64_t> alu_random_words(const std::vector<alu_form> &forms, int stage, unsigned per_form,
                                       uint32_t seed,
                                       const std::function<bool(uint64_t word, const std::string &error)> &may_fail,
                                       std::string *problems) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> good;
  char line[160];
  for (const alu_form &f : forms) {
    // Mask of the bits the form fixes: k = 13 gives ones in bits 51..63. k must be at least 1,
    // because shifting a 64-bit value by 64 is undefined.
    const uint64_t fixed = f.k >= 64 ? ~0ull : ~0ull << (64 - f.k);
    unsigned made = 0;
    // The limit on tries ends the loop for a form whose random words are mostly recognised as
    // something else; with per_form 32 it stops after 2048 draws.
    for (unsigned tries = 0; made < per_form && tries < per_form * 64; tries++) {
      // Bits of t16 below the top k are masked away and come from the generator instead. The shift
      // binds tighter than the &, so t16 is moved into place before masking.
      uint64_t w = (rng() & ~fixed) | (uint64_t(f.t16) << 48 & fixed);
      const mx_op op = maxwell_classify(w);
      // Free bits can turn the word into another operation, which is skipped without counting.
      // Forms with a negative op have no operation of their own to compare, so they need a
      // recognised one whose after_half is set.
      if (f.op >= 0 ? op != f.op : !maxwell_op_info(op)->after_half) continue;
      // Counted before translation, so refused words use up the quota too and the shortage message
      // below concerns recognition only.
      made++;
      maxwell_result *r = alu_translate({w}, stage);
      if (!r->glsl && std::string(r->error) == "cbuf index out of range" && (w >> 38) & 1) {
        // The finishing pass refuses constant buffers above 17 for every
        // family; try the word again with a buffer below 16.
        maxwell_free(r);
        // Bit 38 is the top bit of the buffer number in bits 34..38, so clearing it subtracts 16:
        // buffer 20 becomes 4. The changed word is the one kept or reported from here on.
        w &= ~(1ull << 38);
        r = alu_translate({w}, stage);
      }
      if (r->glsl) {
        good.push_back(w);
      } else if (!may_fail(w, r->error)) {
        // Reached only for errors that may_fail does not accept; an accepted refusal is dropped
        // without a message. The full word is printed so it can be translated again by itself.
        snprintf(line, sizeof line, "%s %016llx: %s\n", f.name, static_cast<unsigned long long>(w), r->error);
        *problems += line;
      }
      maxwell_free(r);
    }
    if (made < per_form) *problems += std::string(f.name) + ": too few words of the form\n";
  }
  return good;
}

// Each word has already translated alone, so a failure in the loop points to words combined in one
// program or to the gate.
void alu_sweep(const std::vector<alu_form> &forms, int stage, unsigned per_form, uint32_t seed,
               const std::function<bool(uint64_t word, const std::string &error)> &may_fail) {
  std::string problems;
  const std::vector<uint64_t> good = alu_random_words(forms, stage, per_form, seed, may_fail, &problems);
  // An EXPECT, so the words that did translate are still gated after the problems are reported.
  EXPECT_EQ(problems, "");
  // The validator's time grows faster than the program, so the words are
  // gated in programs of a few hundred lines.
  for (size_t at = 0; at < good.size(); at += 96) {
    // 96 words fill 32 bundles of three exactly, giving 128 words with control words and no
    // padding. The last part may be shorter: 200 words split into 96, 96 and 8.
    const std::vector<uint64_t> part(good.begin() + at, good.begin() + std::min(good.size(), at + 96));
    maxwell_result *r = alu_translate(part, stage);
    // A part that does not translate ends the sweep, while a gate failure is recorded and the next
    // part still runs.
    ASSERT_NE(r->glsl, nullptr) << r->error;
    std::string err;
    EXPECT_TRUE(shader_gate(r, nullptr, err)) << err;
    maxwell_free(r);
  }
}
