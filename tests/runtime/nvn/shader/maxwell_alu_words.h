// Hand assembly for the arithmetic instruction tests: builders for the word
// forms the tables use, the layout of an instruction list as a program
// (control words, padding), its translation, and a sweep that runs random
// words of given forms through the translator and the compile gate.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace mxw {

constexpr uint64_t CTRL = 0x001f8000fc0007e0ull;  // scheduling control word
constexpr uint64_t NOP = 0x50b0000000070f00ull;
constexpr unsigned RZ = 255, PT = 7;

// An instruction with the top 16 bits t16 (the register form's, unless a
// builder below changes them), guard PT, destination D and register A.
constexpr uint64_t op(uint32_t t16, unsigned d, unsigned a = RZ) {
  return uint64_t(t16) << 48 | uint64_t(PT) << 16 | uint64_t(a & 0xFF) << 8 | (d & 0xFF);
}
constexpr uint64_t bit(unsigned b) { return 1ull << b; }
constexpr uint64_t field(uint64_t v, unsigned lo) { return v << lo; }
constexpr uint64_t rb(unsigned r) { return uint64_t(r & 0xFF) << 20; }
constexpr uint64_t rc(unsigned r) { return uint64_t(r & 0xFF) << 39; }
// Constant-buffer operand: buffer bits 34..38, word offset bits 20..33.
constexpr uint64_t cb(unsigned buf, uint32_t byte_offset) {
  return uint64_t(buf & 31) << 34 | uint64_t((byte_offset / 4) & 0x3FFF) << 20;
}
// The 20-bit integer immediate: bits 20..38 and sign bit 56.
constexpr uint64_t imm20(int32_t v) { return uint64_t(uint32_t(v) & 0x7FFFF) << 20 | (v < 0 ? bit(56) : 0); }
// The float immediate: the top 20 bits of a float (its low 12 bits must be 0).
inline uint64_t imm20f(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return uint64_t((u >> 12) & 0x7FFFF) << 20 | uint64_t(u >> 31) << 56;
}
constexpr uint64_t imm32(uint32_t v) { return uint64_t(v) << 20; }
// Guard predicate p (7 = PT), negated when neg.
constexpr uint64_t guard(unsigned p, bool neg = false) { return uint64_t((neg ? 8u : 0u) | (p & 7)) << 16; }
constexpr uint64_t unguarded(uint64_t w) { return w & ~(0xFull << 16); }
// Moves: MOV d = c[buf][offset], MOV32I d = imm.
constexpr uint64_t mov_cb(unsigned d, unsigned buf, uint32_t byte_offset) { return op(0x4C98, d) | cb(buf, byte_offset); }
constexpr uint64_t mov32i(unsigned d, uint32_t v) { return uint64_t(0x010) << 52 | imm32(v) | 0xF000 | uint64_t(PT) << 16 | d; }
// P2R d = predicates p0..p6 in bits 0..6 (A = RZ, mask 0x7F); with cc the
// condition code: bit 0 zero, bit 1 sign, bit 2 carry (mask 0xF).
constexpr uint64_t p2r_all(unsigned d, bool cc = false) {
  return op(0x38E8, d) | imm20(cc ? 0xF : 0x7F) | (cc ? bit(40) : 0);
}

}  // namespace mxw

float flt(uint32_t u);
uint32_t bits(float f);
// F16C conversions (round to nearest even), the reference for halves.
float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

// The instruction area for `insns`: a control word before every three
// instructions, the last bundle filled with NOPs.
std::vector<uint64_t> alu_layout(const std::vector<uint64_t> &insns);
// Translates `insns` as a program of `stage` (graphics stages get a header
// whose fragment colour target 0 writes all four components); free the
// result with maxwell_free.
struct maxwell_result;
maxwell_result *alu_translate(const std::vector<uint64_t> &insns, int stage = 5);

// One instruction form for the sweep: the word's top k bits equal those of
// t16 at bits 48..63; `op` is the operation the recognition must find
// (negative: offered to the half-precision families).
struct alu_form {
  const char *name;
  uint32_t t16;
  unsigned k;
  int op;
};
// Every form of the floating-point, conversion and half-precision families,
// and of the integer, bit-field, predicate and video families.
const std::vector<alu_form> &alu_float_forms();
const std::vector<alu_form> &alu_int_forms();

// Random words of every form (per_form of each, all other bits random,
// guards included), translated one by one for `stage`; returns those that
// translate. A word reading a constant buffer above 17, which every program
// is refused, is tried again with bit 38 clear. A word that fails with a
// text `may_fail` does not accept, or a form with too few words, is
// described in `problems`.
std::vector<uint64_t> alu_random_words(const std::vector<alu_form> &forms, int stage, unsigned per_form,
                                       uint32_t seed,
                                       const std::function<bool(uint64_t word, const std::string &error)> &may_fail,
                                       std::string *problems);
// The sweep of the compile gate: the words of alu_random_words, with no
// problem, gathered into programs that must translate and pass the gate.
void alu_sweep(const std::vector<alu_form> &forms, int stage, unsigned per_form, uint32_t seed,
               const std::function<bool(uint64_t word, const std::string &error)> &may_fail);
