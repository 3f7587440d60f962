// The floating-point and conversion instructions run on lavapipe: one
// program per table of (instruction form, operands), each row compared with
// a C++ reference written from what the instruction means (IEEE float
// arithmetic of the host, std::fma, std::fmin/std::fmax, the rounding
// functions, the C library's transcendental functions with tolerances).
//
// Inputs avoid denormal floats: llvmpipe may flush them, and the rows are
// about the instruction, not the driver's denormal mode.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "maxwell_alu_batch.h"
#include "nvn/shader/maxwell.h"
#include "support/maxwell_compare.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"
#include "support/vk_harness.h"

namespace {

using namespace mxw;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

class FloatVk : public vkh_test {};

float mod(float x, bool neg, bool abs) {
  if (abs) x = std::fabs(x);
  return neg ? -x : x;
}
// Clamp to 0..1; NaN gives 0.
float saturate(float x) { return x > 0.0f ? std::min(x, 1.0f) : 0.0f; }

std::string fname(float f) {
  char s[48];
  snprintf(s, sizeof s, "%g", double(f));
  return s;
}

// Operand B of a float row in one of the three forms.
enum b_form { B_REG, B_CBUF, B_IMM };
const char *const kFormName[3] = {"register", "constant", "immediate"};
uint64_t b_operand(alu_batch &b, b_form form, float value, unsigned reg) {
  switch (form) {
    case B_REG:
      return rb(b.in(reg, bits(value)));
    case B_CBUF:
      return cb(3, b.constant(bits(value)));
    default:
      return imm20f(value);
  }
}
// The top 16 bits of a three-form instruction by form.
uint32_t form_top(uint32_t reg_top, b_form form, uint32_t cb_top, uint32_t imm_top) {
  return form == B_REG ? reg_top : form == B_CBUF ? cb_top : imm_top;
}

TEST_F(FloatVk, AddAndMultiply) {
  alu_batch b(vk, "FADD FADD32I FMUL FMUL32I");
  // FADD: every modifier combination on operands of both signs, in all
  // three forms of B (the immediate keeps the top 20 bits of a float).
  const float as[] = {1.5f, -1.5f}, bs[] = {4.0f, -4.0f};
  for (b_form form : {B_REG, B_CBUF, B_IMM})
    for (float a : as)
      for (float bv : bs)
        for (unsigned m = 0; m < 32; m++) {
          const bool a_abs = m & 1, a_neg = m & 2, b_abs = m & 4, b_neg = m & 8, sat = m & 16;
          if (form != B_REG && (m & 3)) continue;  // the A modifiers once are enough
          b.row();
          const unsigned d = b.out();
          b.add(op(form_top(0x5C58, form, 0x4C58, 0x3858), d, b.in(1, bits(a))) | b_operand(b, form, bv, 2) |
                (a_abs ? bit(46) : 0) | (a_neg ? bit(48) : 0) | (b_abs ? bit(49) : 0) | (b_neg ? bit(45) : 0) |
                (sat ? bit(50) : 0));
          float v = mod(a, a_neg, a_abs) + mod(bv, b_neg, b_abs);
          if (sat) v = saturate(v);
          b.expect(d, std::string("FADD ") + kFormName[form] + " " + fname(a) + " " + fname(bv) + " mods " +
                          std::to_string(m),
                   fexact(v));
        }
  // Signed zeros, infinities, NaN, overflow and saturation.
  struct {
    float a, b;
    bool sat;
  } specials[] = {{0.0f, -0.0f, false},  {-0.0f, -0.0f, false}, {1.5f, -1.5f, false}, {kInf, -kInf, false},
                  {kInf, 1.0f, false},   {-kInf, 1e30f, false}, {kNaN, 1.0f, false},  {1.0f, kNaN, false},
                  {3e38f, 3e38f, false}, {0.25f, 0.5f, true},   {0.75f, 0.5f, true},  {-0.25f, 0.0f, true},
                  {kNaN, 1.0f, true},    {kInf, 0.0f, true},    {-0.0f, -0.0f, true}};
  for (auto &s : specials) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5C58, d, b.in(1, bits(s.a))) | rb(b.in(2, bits(s.b))) | (s.sat ? bit(50) : 0));
    b.expect(d, "FADD " + fname(s.a) + " + " + fname(s.b) + (s.sat ? " sat" : ""),
             fexact(s.sat ? saturate(s.a + s.b) : s.a + s.b));
  }
  // FADD32I: a full 32-bit immediate with its own modifier bits.
  for (unsigned m = 0; m < 16; m++) {
    const bool a_abs = m & 1, a_neg = m & 2, i_abs = m & 4, i_neg = m & 8;
    const float a = -2.5f, imm = -0.1f;
    b.row();
    const unsigned d = b.out();
    b.add(uint64_t(0x08) << 56 | op(0, d, b.in(1, bits(a))) | imm32(bits(imm)) | (a_abs ? bit(54) : 0) |
          (a_neg ? bit(56) : 0) | (i_abs ? bit(57) : 0) | (i_neg ? bit(53) : 0));
    b.expect(d, "FADD32I mods " + std::to_string(m), fexact(mod(a, a_neg, a_abs) + mod(imm, i_neg, i_abs)));
  }
  // Each modifier bit on its own, on positive and negative operands: on a
  // negative value negation and absolute value agree, so only a positive
  // one tells a swap of the two bits.
  struct fadd32i_case {
    float a, imm;
  };
  const fadd32i_case signs[] = {{2.5f, -0.1f}, {-2.5f, 0.1f}, {2.5f, 0.1f}};
  const unsigned mod_bits[] = {54, 56, 57, 53};  // A abs, A neg, immediate abs, immediate neg
  for (const fadd32i_case &c : signs)
    for (int k = -1; k < 4; k++) {
      b.row();
      const unsigned d = b.out();
      b.add(uint64_t(0x08) << 56 | op(0, d, b.in(1, bits(c.a))) | imm32(bits(c.imm)) | (k >= 0 ? bit(mod_bits[k]) : 0));
      const float a = mod(c.a, k == 1, k == 0), imm = mod(c.imm, k == 3, k == 2);
      b.expect(d, "FADD32I " + fname(c.a) + " + " + fname(c.imm) + " bit " + (k < 0 ? "none" : std::to_string(mod_bits[k])),
               fexact(a + imm));
    }
  // FMUL: the eight scale codes (0 and 7 scale by 1), B's negation, saturate.
  const float scales[8] = {1.0f, 0.5f, 0.25f, 0.125f, 8.0f, 4.0f, 2.0f, 1.0f};
  for (b_form form : {B_REG, B_CBUF, B_IMM})
    for (unsigned s = 0; s < 8; s++)
      for (unsigned m = 0; m < 4; m++) {
        const float a = 3.0f, bv = -2.5f;
        b.row();
        const unsigned d = b.out();
        b.add(op(form_top(0x5C68, form, 0x4C68, 0x3868), d, b.in(1, bits(a))) | b_operand(b, form, bv, 2) |
              field(s, 41) | ((m & 1) ? bit(48) : 0) | ((m & 2) ? bit(50) : 0));
        float v = a * mod(bv, m & 1, false) * scales[s];
        if (m & 2) v = saturate(v);
        b.expect(d, std::string("FMUL ") + kFormName[form] + " scale " + std::to_string(s) + " mods " +
                        std::to_string(m),
                 fexact(v));
      }
  struct {
    float a, b;
  } products[] = {{-0.0f, 5.0f}, {0.0f, -5.0f}, {0.0f, kInf}, {3e38f, 10.0f}, {kNaN, 2.0f}, {-kInf, -2.0f},
                  {1.1f, 1.1f}};
  for (auto &p : products) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5C68, d, b.in(1, bits(p.a))) | rb(b.in(2, bits(p.b))));
    b.expect(d, "FMUL " + fname(p.a) + " * " + fname(p.b), fexact(p.a * p.b));
  }
  // FMUL32I with saturate in bit 55.
  for (bool sat : {false, true})
    for (float a : {0.3f, -0.3f, 7.0f}) {
      b.row();
      const unsigned d = b.out();
      b.add(uint64_t(0x1E) << 56 | op(0, d, b.in(1, bits(a))) | imm32(bits(0.7f)) | (sat ? bit(55) : 0));
      b.expect(d, "FMUL32I " + fname(a) + (sat ? " sat" : ""), fexact(sat ? saturate(a * 0.7f) : a * 0.7f));
    }
}

// The multiply-add rounds once on the guest (std::fma). GLSL's fma() may
// round the product first unless its result is precise, and lavapipe does
// (its compiler always splits fma into a multiply and an add), so a row
// also accepts the product rounded, then the sum rounded.
float unfused(float a, float b, float c) {
  volatile float p = a * b;
  return p + c;
}
alu_expect fma_expect(float a, float b, float c, bool sat) {
  float f = std::fma(a, b, c), u = unfused(a, b, c);
  if (sat) f = saturate(f), u = saturate(u);
  if (std::isnan(f) && std::isnan(u)) return any_nan();
  return one_of(bits(f), bits(u));
}

TEST_F(FloatVk, FusedMultiplyAdd) {
  alu_batch b(vk, "FFMA FFMA32I");
  // (1 + 2^-12)^2 - 1 keeps the 2^-24 term only when the product is not
  // rounded before the add; 3e38 * 2 - 3e38 overflows only then.
  const float e = flt(0x3F800800);
  struct {
    float a, b, c;
  } cases[] = {{e, e, -1.0f},       {1.5f, 2.0f, 0.25f}, {-0.0f, 1.0f, -0.0f}, {0.0f, kInf, 1.0f},
               {kInf, 1.0f, -kInf}, {kNaN, 1.0f, 2.0f},  {3e38f, 2.0f, -3e38f}, {0.1f, 10.0f, -1.0f}};
  for (auto &k : cases)
    for (unsigned m = 0; m < 8; m++) {
      const bool b_neg = m & 1, c_neg = m & 2, sat = m & 4;
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5980, d, b.in(1, bits(k.a))) | rb(b.in(2, bits(k.b))) | rc(b.in(3, bits(k.c))) |
            (b_neg ? bit(48) : 0) | (c_neg ? bit(49) : 0) | (sat ? bit(50) : 0));
      b.expect(d, "FFMA " + fname(k.a) + " " + fname(k.b) + " " + fname(k.c) + " mods " + std::to_string(m),
               fma_expect(k.a, mod(k.b, b_neg, false), mod(k.c, c_neg, false), sat));
    }
  // The other forms of B and C: constant B (0x4980), register B and
  // constant C (0x5180), immediate B (0x3280).
  for (int form = 0; form < 3; form++)
    for (bool b_neg : {false, true}) {
      const float a = e, bv = e, c = -1.0f;
      b.row();
      const unsigned d = b.out();
      uint64_t w = op(form == 0 ? 0x4980 : form == 1 ? 0x5180 : 0x3280, d, b.in(1, bits(a))) | (b_neg ? bit(48) : 0);
      alu_expect want;
      if (form == 0) {
        w |= cb(3, b.constant(bits(bv))) | rc(b.in(3, bits(c)));
        want = fma_expect(a, mod(bv, b_neg, false), c, false);
      } else if (form == 1) {
        w |= rc(b.in(2, bits(bv))) | cb(3, b.constant(bits(c)));
        want = fma_expect(a, mod(bv, b_neg, false), c, false);
      } else {
        w |= imm20f(1.5f) | rc(b.in(3, bits(c)));
        want = fma_expect(a, mod(1.5f, b_neg, false), c, false);
      }
      b.add(w);
      b.expect(d, "FFMA form " + std::to_string(form) + (b_neg ? " -B" : ""), want);
    }
  // FFMA32I: C is register D; A negation 56, C negation 57, saturate 55.
  for (unsigned m = 0; m < 8; m++) {
    const bool a_neg = m & 1, c_neg = m & 2, sat = m & 4;
    const float a = e, imm = e, c = -0.5f;
    b.row();
    const unsigned d = b.out();
    b.add(mov_cb(d, 3, b.constant(bits(c))));
    b.add(uint64_t(0x0C) << 56 | op(0, d, b.in(1, bits(a))) | imm32(bits(imm)) | (a_neg ? bit(56) : 0) |
          (c_neg ? bit(57) : 0) | (sat ? bit(55) : 0));
    b.expect(d, "FFMA32I mods " + std::to_string(m), fma_expect(mod(a, a_neg, false), imm, mod(c, c_neg, false), sat));
  }
}

TEST_F(FloatVk, MinimumAndMaximum) {
  alu_batch b(vk, "FMNMX");
  // The predicate chooses: true the minimum, false the maximum. A NaN operand
  // gives the other operand (IEEE minNum and maxNum).
  struct {
    float a, b;
  } pairs[] = {{1.0f, 2.0f},   {2.0f, 1.0f},   {kNaN, 1.0f},  {1.0f, kNaN}, {kNaN, kNaN},
               {-kInf, kInf},  {-3.5f, -3.25f}, {-0.0f, 1.0f}, {5.0f, -kInf}};
  for (auto &p : pairs)
    for (bool minimum : {true, false}) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5C60, d, b.in(1, bits(p.a))) | rb(b.in(2, bits(p.b))) | field(PT, 39) | (minimum ? 0 : bit(42)));
      b.expect(d, std::string(minimum ? "min " : "max ") + fname(p.a) + " " + fname(p.b),
               fexact(minimum ? std::fmin(p.a, p.b) : std::fmax(p.a, p.b)));
    }
  // The lavapipe min and max already return the number for a NaN operand,
  // so the text must hold the NaN rule itself: the NaN-aware helpers, never
  // the plain built-ins (which GLSL leaves undefined for NaN).
  {
    maxwell_result *r = alu_translate({op(0x5C60, 3, 1) | rb(2) | field(PT, 39),
                                       op(0x5C60, 4, 1) | rb(2) | field(PT, 39) | bit(42)});
    const std::string glsl = r->glsl ? r->glsl : r->error;
    maxwell_free(r);
    EXPECT_NE(glsl.find("r3 = as_u((true ? fmin(as_f(r1), as_f(r2)) : fmax(as_f(r1), as_f(r2))));"),
              std::string::npos)
        << glsl;
    EXPECT_NE(glsl.find("r4 = as_u((false ? fmin(as_f(r1), as_f(r2)) : fmax(as_f(r1), as_f(r2))));"),
              std::string::npos)
        << glsl;
    EXPECT_NE(glsl.find("float fmin(float a, float b) { return isnan(a) ? b : isnan(b) ? a : min(a, b); }"),
              std::string::npos);
    EXPECT_NE(glsl.find("float fmax(float a, float b) { return isnan(a) ? b : isnan(b) ? a : max(a, b); }"),
              std::string::npos);
  }
  // Signed zeros compare equal: either may come back.
  for (bool minimum : {true, false}) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5C60, d, b.in(1, bits(-0.0f))) | rb(b.in(2, bits(0.0f))) | field(PT, 39) | (minimum ? 0 : bit(42)));
    b.expect(d, minimum ? "min -0 +0" : "max -0 +0", one_of(bits(0.0f), bits(-0.0f)));
  }
  // A predicate register chooses per row; modifiers apply before the choice.
  for (unsigned m = 0; m < 16; m++) {
    const float a = -3.0f, bv = 2.0f;
    const bool a_abs = m & 1, a_neg = m & 2, b_abs = m & 4, b_neg = m & 8;
    b.row();
    const unsigned d = b.out();
    // p2 = (m odd) through an FSETP of 1.0 against itself with code EQ or NE.
    const unsigned one = b.in(3, bits(1.0f));
    b.add(op(0x5BB0, 0, one) | rb(one) | field(m % 2 ? 2 : 5, 48) | field(PT, 39) | field(2, 3) | PT);
    b.add(op(0x5C60, d, b.in(1, bits(a))) | rb(b.in(2, bits(bv))) | field(2, 39) | (a_abs ? bit(46) : 0) |
          (a_neg ? bit(48) : 0) | (b_abs ? bit(49) : 0) | (b_neg ? bit(45) : 0));
    const float x = mod(a, a_neg, a_abs), y = mod(bv, b_neg, b_abs);
    b.expect(d, "FMNMX p2 mods " + std::to_string(m), fexact(m % 2 ? std::fmin(x, y) : std::fmax(x, y)));
  }
}

TEST_F(FloatVk, Transcendentals) {
  alu_batch b(vk, "MUFU RRO");
  // Tolerances: sine and cosine absolutely (their results cross zero), the
  // rest relative to the result.
  struct mufu_case {
    unsigned op;
    float x;
    double abs_tol, rel_tol;
  };
  std::vector<mufu_case> cases;
  for (float x : {0.0f, 1.0f, -2.5f, 3.1415927f, 0.5f}) {
    cases.push_back({0, x, 2e-6, 0});
    cases.push_back({1, x, 2e-6, 0});
  }
  for (float x : {0.0f, 1.0f, -1.0f, 10.5f, -20.25f, 0.3f, 128.0f, -kInf, kInf, kNaN}) cases.push_back({2, x, 0, 3e-7});
  for (float x : {1.0f, 2.0f, 0.5f, 10.0f, 1e20f, 0.0f, -1.0f, kInf, kNaN}) cases.push_back({3, x, 1e-6, 3e-7});
  for (float x : {2.0f, -0.5f, 3.0f, 0.0f, -0.0f, kInf, -kInf, 1e-30f}) cases.push_back({4, x, 0, 3e-7});
  for (float x : {4.0f, 2.0f, 0.01f, 0.0f, -1.0f, kInf, 1e30f}) cases.push_back({5, x, 0, 3e-7});
  for (float x : {4.0f, 2.0f, 0.0f, -1.0f, kInf, 1e30f, 0.01f}) cases.push_back({8, x, 0, 3e-7});
  auto reference = [](unsigned op, float x) -> float {
    switch (op) {
      case 0: return std::cos(x);
      case 1: return std::sin(x);
      case 2: return std::exp2(x);
      case 3: return std::log2(x);
      case 4: return 1.0f / x;
      case 5: return 1.0f / std::sqrt(x);
      default: return std::sqrt(x);
    }
  };
  for (const mufu_case &k : cases) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5080, d, b.in(1, bits(k.x))) | field(k.op, 20));
    b.expect(d, "MUFU " + std::to_string(k.op) + " of " + fname(k.x), near(reference(k.op, k.x), k.abs_tol, k.rel_tol));
  }
  // A's modifiers come before the function, saturate after it.
  for (unsigned m = 0; m < 8; m++) {
    const bool a_abs = m & 1, a_neg = m & 2, sat = m & 4;
    const float x = -3.0f;
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5080, d, b.in(1, bits(x))) | field(2, 20) | (a_abs ? bit(46) : 0) | (a_neg ? bit(48) : 0) |
          (sat ? bit(50) : 0));
    float v = std::exp2(mod(x, a_neg, a_abs));
    if (sat) v = saturate(v);
    b.expect(d, "MUFU exp2 mods " + std::to_string(m), near(v, 0, 3e-7));
  }
  // RRO copies B with its modifiers, in every form.
  for (b_form form : {B_REG, B_CBUF, B_IMM})
    for (unsigned m = 0; m < 4; m++) {
      const float x = -6.5f;
      b.row();
      const unsigned d = b.out();
      b.add(op(form_top(0x5C90, form, 0x4C90, 0x3890), d) | b_operand(b, form, x, 1) | ((m & 1) ? bit(49) : 0) |
            ((m & 2) ? bit(45) : 0));
      b.expect(d, std::string("RRO ") + kFormName[form] + " mods " + std::to_string(m),
               fexact(mod(x, m & 2, m & 1)));
    }
}


TEST_F(FloatVk, Comparisons) {
  alu_batch b(vk, "FSETP FSET FCMP");
  const struct {
    float a, b;
  } pairs[] = {{1.0f, 2.0f}, {2.0f, 1.0f}, {2.0f, 2.0f}, {kNaN, 2.0f}, {2.0f, kNaN}, {-0.0f, 0.0f}, {-kInf, kInf}};
  // FSETP: P = cmp (p0), Q = !cmp (p1), read back with P2R.
  for (unsigned code = 0; code < 16; code++)
    for (auto &p : pairs) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5BB0, 0, b.in(1, bits(p.a))) | rb(b.in(2, bits(p.b))) | field(code, 48) | field(PT, 39) |
            field(0, 3) | 1);
      b.add(p2r_all(d));
      const bool c = mxw_fcmp(code, p.a, p.b);
      b.expect(d, "FSETP " + std::to_string(code) + " " + fname(p.a) + " " + fname(p.b), (c ? 1u : 0u) | (c ? 0u : 2u));
    }
  // Combining with a predicate (PT or !PT) by each operation; code 3 acts as
  // exclusive or.
  for (unsigned cop = 0; cop < 4; cop++)
    for (bool pp : {true, false})
      for (unsigned code : {1u, 4u}) {
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5BB0, 0, b.in(1, bits(1.0f))) | rb(b.in(2, bits(2.0f))) | field(code, 48) | field(PT, 39) |
              (pp ? 0 : bit(42)) | field(cop, 45) | field(0, 3) | 1);
        b.add(p2r_all(d));
        const bool c = mxw_fcmp(code, 1.0f, 2.0f);
        b.expect(d, "FSETP combine " + std::to_string(cop) + (pp ? " PT" : " !PT") + " code " + std::to_string(code),
                 (mxw_combine(cop, c, pp) ? 1u : 0u) | (mxw_combine(cop, !c, pp) ? 2u : 0u));
      }
  // FSETP modifiers (A abs 7, A neg 43, B abs 44, B neg 6) and the other
  // forms of B, compared less-than.
  for (b_form form : {B_REG, B_CBUF, B_IMM})
    for (unsigned m = 0; m < 16; m++) {
      const float a = -3.0f, bv = -2.0f;
      const bool a_abs = m & 1, a_neg = m & 2, b_abs = m & 4, b_neg = m & 8;
      b.row();
      const unsigned d = b.out();
      b.add(op(form_top(0x5BB0, form, 0x4BB0, 0x36B0), 0, b.in(1, bits(a))) | b_operand(b, form, bv, 2) |
            field(1, 48) | field(PT, 39) | field(0, 3) | 1 | (a_abs ? bit(7) : 0) | (a_neg ? bit(43) : 0) |
            (b_abs ? bit(44) : 0) | (b_neg ? bit(6) : 0));
      b.add(p2r_all(d));
      b.expect(d, std::string("FSETP ") + kFormName[form] + " mods " + std::to_string(m),
               mod(a, a_neg, a_abs) < mod(bv, b_neg, b_abs) ? 1u : 2u);
    }
  // FSET: all ones or 1.0 for true, 0 for false; combined with a predicate.
  for (unsigned code = 0; code < 16; code++)
    for (auto &p : pairs)
      for (bool as_float : {false, true}) {
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5800, d, b.in(1, bits(p.a))) | rb(b.in(2, bits(p.b))) | field(code, 48) | field(PT, 39) |
              (as_float ? bit(52) : 0));
        const bool c = mxw_fcmp(code, p.a, p.b);
        b.expect(d, "FSET " + std::to_string(code) + " " + fname(p.a) + " " + fname(p.b) + (as_float ? " bf" : ""),
                 c ? (as_float ? 0x3f800000u : 0xFFFFFFFFu) : 0u);
      }
  for (unsigned cop = 0; cop < 4; cop++)
    for (unsigned m = 0; m < 16; m++) {
      const float a = -3.0f, bv = -2.0f;
      const bool a_abs = m & 1, a_neg = m & 2, b_abs = m & 4, b_neg = m & 8;
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5800, d, b.in(1, bits(a))) | rb(b.in(2, bits(bv))) | field(1, 48) | field(PT, 39) | bit(42) |
            field(cop, 45) | (a_abs ? bit(54) : 0) | (a_neg ? bit(43) : 0) | (b_abs ? bit(44) : 0) |
            (b_neg ? bit(53) : 0));
      const bool c = mxw_combine(cop, mod(a, a_neg, a_abs) < mod(bv, b_neg, b_abs), false);
      b.expect(d, "FSET !PT op " + std::to_string(cop) + " mods " + std::to_string(m), c ? 0xFFFFFFFFu : 0u);
    }
  for (b_form form : {B_CBUF, B_IMM}) {
    b.row();
    const unsigned d = b.out();
    b.add(op(form_top(0x5800, form, 0x4800, 0x3000), d, b.in(1, bits(1.0f))) | b_operand(b, form, 1.5f, 2) |
          field(1, 48) | field(PT, 39));
    b.expect(d, std::string("FSET ") + kFormName[form], 0xFFFFFFFFu);
  }
  // FCMP: C compared with 0 picks A or B, copied bit for bit (NaN patterns
  // included).
  const uint32_t pa = 0xFFC00001u, pb = 0x7F800001u;
  for (unsigned code = 0; code < 16; code++)
    for (float c : {1.0f, -1.0f, 0.0f, -0.0f, kNaN}) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5BA0, d, b.in(1, pa)) | rb(b.in(2, pb)) | rc(b.in(3, bits(c))) | field(code, 48));
      b.expect(d, "FCMP " + std::to_string(code) + " " + fname(c), mxw_fcmp(code, c, 0.0f) ? pa : pb);
    }
  // The constant (B from the buffer), register-constant (B from register C's
  // field, C from the buffer) and immediate forms.
  for (float c : {1.0f, -1.0f}) {
    b.row();
    unsigned d = b.out();
    b.add(op(0x4BA0, d, b.in(1, pa)) | cb(3, b.constant(pb)) | rc(b.in(3, bits(c))) | field(1, 48));
    b.expect(d, "FCMP constant " + fname(c), c < 0 ? pa : pb);
    b.row();
    d = b.out();
    b.add(op(0x53A0, d, b.in(1, pa)) | rc(b.in(2, pb)) | cb(3, b.constant(bits(c))) | field(1, 48));
    b.expect(d, "FCMP register-constant " + fname(c), c < 0 ? pa : pb);
    b.row();
    d = b.out();
    b.add(op(0x36A0, d, b.in(1, pa)) | imm20f(-2.0f) | rc(b.in(3, bits(c))) | field(1, 48));
    b.expect(d, "FCMP immediate " + fname(c), c < 0 ? pa : bits(-2.0f));
  }
}

// Round by the two-bit mode: 0 to nearest even, 1 down, 2 up, 3 toward zero.
float round_mode(float x, unsigned mode) {
  switch (mode) {
    case 0: return std::nearbyint(x);
    case 1: return std::floor(x);
    case 2: return std::ceil(x);
    default: return std::trunc(x);
  }
}

// F2I: round, then saturate to the destination. The top limits of the
// 32-bit forms are the largest floats below 2^31 and 2^32 (so 2^31 becomes
// 0x7fffff80); NaN becomes 0.
uint32_t f2i_ref(float x, unsigned mode, bool is_signed, bool wide) {
  if (std::isnan(x)) return 0;
  const double r = round_mode(x, mode);
  const double lo = !is_signed ? 0.0 : wide ? -2147483648.0 : -32768.0;
  const double hi = is_signed ? (wide ? 2147483520.0 : 32767.0) : (wide ? 4294967040.0 : 65535.0);
  const double v = std::min(std::max(r, lo), hi);
  return is_signed ? uint32_t(int32_t(v)) : uint32_t(v);
}

TEST_F(FloatVk, FloatToInteger) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  alu_batch b(vk, "F2I");
  const float values[] = {1.5f,          2.5f,         -1.5f,        -2.5f,     0.49999997f, -0.5f,
                          -0.0f,         1e10f,        -1e10f,       2147483648.0f, -2147483648.0f, 2147483520.0f,
                          -2147483904.0f, 3e9f,        4294967040.0f, 4294967296.0f, 65535.5f, 65536.0f,
                          32767.5f,      -32768.5f,    -32769.0f,    kInf,      -kInf,       kNaN,
                          100.75f,       -100.75f};
  for (unsigned mode = 0; mode < 4; mode++)
    for (unsigned dst = 0; dst < 4; dst++) {
      const bool is_signed = dst & 1, wide = dst & 2;
      for (float x : values) {
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5CB0, d, 0) | rb(b.in(1, bits(x))) | field(wide ? 2 : 1, 8) | field(2, 10) |
              (is_signed ? bit(12) : 0) | field(mode, 39));
        b.expect(d,
                 "F2I mode " + std::to_string(mode) + (is_signed ? " S" : " U") + (wide ? "32 " : "16 ") + fname(x),
                 f2i_ref(x, mode, is_signed, wide));
      }
    }
  // B's modifiers apply before the rounding; the constant and immediate forms.
  for (unsigned m = 0; m < 4; m++) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5CB0, d, 0) | rb(b.in(1, bits(-7.75f))) | field(2, 8) | field(2, 10) | bit(12) | field(1, 39) |
          ((m & 1) ? bit(49) : 0) | ((m & 2) ? bit(45) : 0));
    b.expect(d, "F2I floor mods " + std::to_string(m), f2i_ref(mod(-7.75f, m & 2, m & 1), 1, true, true));
  }
  {
    b.row();
    unsigned d = b.out();
    b.add(op(0x4CB0, d, 0) | cb(3, b.constant(bits(-9.5f))) | field(2, 8) | field(2, 10) | bit(12));
    b.expect(d, "F2I constant", uint32_t(-10));
    b.row();
    d = b.out();
    b.add(op(0x38B0, d, 0) | imm20f(-9.5f) | field(2, 8) | field(2, 10) | bit(12) | field(3, 39));
    b.expect(d, "F2I immediate", uint32_t(-9));
  }
  // A 64-bit integer destination (size 3): the register pair D, D + 1,
  // saturated to the 64-bit range; NaN gives 0.
  const float wide_values[] = {-7.75f, 3e9f, 1e19f, -1e19f, 2e19f, kInf, -kInf, kNaN, 12345.5f};
  for (float x : wide_values)
    for (bool is_signed : {false, true}) {
      b.row(2);
      const unsigned lo = b.out(), hi = b.out();
      ASSERT_EQ(hi, lo + 1) << "the pair is two registers in a row";
      b.add(op(0x5CB0, lo, 0) | rb(b.in(1, bits(x))) | field(3, 8) | field(2, 10) | (is_signed ? bit(12) : 0) |
            field(3, 39));
      double t = std::isnan(x) ? 0.0 : std::trunc(double(x));
      uint64_t want;
      if (is_signed)
        want = t <= -9223372036854775808.0 ? 0x8000000000000000ull
               : t >= 9223371487098961920.0 ? 9223371487098961920ull
                                            : uint64_t(int64_t(t));
      else
        want = t <= 0 ? 0 : t >= 18446742974197923840.0 ? 18446742974197923840ull : uint64_t(t);
      const std::string what = std::string("F2I.TRUNC 64-bit ") + (is_signed ? "S " : "U ") + fname(x);
      b.expect(lo, what + " low", uint32_t(want));
      b.expect(hi, what + " high", uint32_t(want >> 32));
    }
  // A half source: bit 41 picks the high half.
  const uint32_t pair = uint32_t(float_to_half(-7.75f)) << 16 | float_to_half(2.5f);
  for (bool high : {false, true})
    for (unsigned mode = 0; mode < 4; mode++) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5CB0, d, 0) | rb(b.in(1, pair)) | field(2, 8) | field(1, 10) | bit(12) | field(mode, 39) |
            (high ? bit(41) : 0));
      b.expect(d, std::string("F2I half ") + (high ? "H1" : "H0") + " mode " + std::to_string(mode),
               f2i_ref(high ? -7.75f : 2.5f, mode, true, true));
    }
  // An 8-bit destination (size 0) saturates to -128..127 or 0..255; a
  // signed result fills the register sign-extended, as the 16-bit one.
  struct byte_row {
    float x;
    unsigned mode;
    bool is_signed;
    uint32_t want;
  };
  const byte_row bytes[] = {
      {300.0f, 3, true, 0x7Fu},           // 300 above 127: 127
      {-200.5f, 3, true, 0xFFFFFF80u},    // trunc -200, below -128: -128 = 0xFFFFFF80
      {-100.75f, 1, true, 0xFFFFFF9Bu},   // floor -101 = 0x100 - 101 = 0x9B, sign-extended
      {300.0f, 3, false, 0xFFu},          // above 255: 255
      {-3.0f, 3, false, 0u},              // below 0: 0
      {100.5f, 0, false, 0x64u},          // to nearest even: 100
  };
  for (const byte_row &r : bytes) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5CB0, d, 0) | rb(b.in(1, bits(r.x))) | field(0, 8) | field(2, 10) | (r.is_signed ? bit(12) : 0) |
          field(r.mode, 39));
    b.expect(d, std::string("F2I ") + (r.is_signed ? "S8 " : "U8 ") + fname(r.x) + " mode " + std::to_string(r.mode),
             r.want);
  }
  // A half immediate: the immediate form's operand is the float whose top
  // 20 bits the immediate holds (bits 20..38, sign bit 56, shifted up by
  // 12), so H1 is the half in immediate bits 4..19. 0xC500 (sign, exponent
  // 17, mantissa 0x100: -1.25 * 4 = -5.0) is the immediate 0xC5000: sign bit
  // set, low 19 bits 0x45000; -5 as S32 is 0xFFFFFFFB.
  {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x38B0, d, 0) | field(0x45000, 20) | bit(56) | field(2, 8) | field(1, 10) | bit(12) | field(3, 39) |
          bit(41));
    b.expect(d, "F2I.S32.F16 immediate H1 -5.0", 0xFFFFFFFBu);
  }
}

TEST_F(FloatVk, IntegerToFloat) {
  alu_batch b(vk, "I2F");
  const uint32_t values[] = {0x00000000u, 0x80FF7F01u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x01000001u, 0x12345678u, 0x0000FFFFu};
  for (uint32_t v : values)
    for (unsigned size = 0; size < 3; size++)
      for (bool is_signed : {false, true})
        for (unsigned sel = 0; sel < 4; sel++) {
          if (size == 2 && sel) continue;
          b.row();
          const unsigned d = b.out();
          b.add(op(0x5CB8, d, 0) | rb(b.in(1, v)) | field(2, 8) | field(size, 10) | (is_signed ? bit(13) : 0) |
                field(sel, 41));
          const uint32_t x = v >> (8 * sel);
          float want;
          if (size == 0)
            want = is_signed ? float(int8_t(x & 0xFF)) : float(x & 0xFF);
          else if (size == 1)
            want = is_signed ? float(int16_t(x & 0xFFFF)) : float(x & 0xFFFF);
          else
            want = is_signed ? float(int32_t(v)) : float(v);
          char what[96];
          snprintf(what, sizeof what, "I2F %08x size %u %s sel %u", v, size, is_signed ? "S" : "U", sel);
          b.expect(d, what, bits(want));
        }
  // Modifiers act on the float; a half destination is packed into the low
  // half with the high half zero (rounded to nearest even).
  for (unsigned m = 0; m < 4; m++)
    for (bool half : {false, true}) {
      const uint32_t v = uint32_t(-2049);
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5CB8, d, 0) | rb(b.in(1, v)) | field(half ? 1 : 2, 8) | field(2, 10) | bit(13) |
            ((m & 1) ? bit(49) : 0) | ((m & 2) ? bit(45) : 0));
      const float f = mod(-2049.0f, m & 2, m & 1);
      b.expect(d, "I2F mods " + std::to_string(m) + (half ? " to half" : ""),
               half ? uint32_t(float_to_half(f)) : bits(f));
    }
  for (int form = 0; form < 2; form++) {
    b.row();
    const unsigned d = b.out();
    b.add(op(form ? 0x38B8 : 0x4CB8, d, 0) | (form ? imm20(-300) : cb(3, b.constant(uint32_t(-300)))) | field(2, 8) |
          field(2, 10) | bit(13));
    b.expect(d, form ? "I2F immediate" : "I2F constant", bits(-300.0f));
  }
  // A 64-bit integer source (size 3) in the register pair B, B + 1.
  const uint64_t wide[] = {0, 1, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x0123456789ABCDEFull,
                           0xFFFFFFFF00000000ull};
  for (uint64_t v : wide)
    for (bool is_signed : {false, true}) {
      b.row();
      const unsigned d = b.out();
      b.in(2, uint32_t(v));
      b.in(3, uint32_t(v >> 32));
      b.add(op(0x5CB8, d, 0) | rb(2) | field(2, 8) | field(3, 10) | (is_signed ? bit(13) : 0));
      char what[64];
      snprintf(what, sizeof what, "I2F 64-bit %s %016llx", is_signed ? "S" : "U", static_cast<unsigned long long>(v));
      b.expect(d, what, bits(is_signed ? float(int64_t(v)) : float(v)));
    }
}

TEST_F(FloatVk, FloatToFloat) {
  alu_batch b(vk, "F2F");
  // With bit 42 the rounding function of bits 39..40 applies; without it the
  // value passes unchanged whatever the rounding bits say.
  for (float x : {1.5f, 2.5f, -1.5f, -2.5f, 0.5f, -0.5f, 1e20f, -kInf, kNaN, 0.75f})
    for (unsigned mode = 0; mode < 4; mode++)
      for (bool round : {false, true}) {
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5CA8, d, 0) | rb(b.in(1, bits(x))) | field(2, 8) | field(2, 10) | field(mode, 39) |
              (round ? bit(42) : 0));
        b.expect(d, "F2F " + fname(x) + " mode " + std::to_string(mode) + (round ? " round" : ""),
                 fexact(round ? round_mode(x, mode) : x));
      }
  // Saturate and B's modifiers.
  for (unsigned m = 0; m < 8; m++)
    for (float x : {-0.25f, 1.75f, 0.5f}) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5CA8, d, 0) | rb(b.in(1, bits(x))) | field(2, 8) | field(2, 10) | ((m & 1) ? bit(49) : 0) |
            ((m & 2) ? bit(45) : 0) | ((m & 4) ? bit(50) : 0));
      float v = mod(x, m & 2, m & 1);
      if (m & 4) v = saturate(v);
      b.expect(d, "F2F " + fname(x) + " mods " + std::to_string(m), fexact(v));
    }
  // Half sources (bit 41 picks the high half) and half destinations, which
  // round to nearest even and overflow to infinity.
  const uint32_t pair = uint32_t(float_to_half(-7.75f)) << 16 | float_to_half(0.333251953125f);
  for (bool high : {false, true}) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5CA8, d, 0) | rb(b.in(1, pair)) | field(2, 8) | field(1, 10) | (high ? bit(41) : 0));
    b.expect(d, std::string("F2F from half ") + (high ? "H1" : "H0"),
             bits(half_to_float(uint16_t(high ? pair >> 16 : pair))));
  }
  for (float x : {1.0f / 3.0f, 65519.0f, 65520.0f, -1e6f, 2049.0f, 2051.0f, -0.0f, kInf})
    for (bool sat : {false, true}) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5CA8, d, 0) | rb(b.in(1, bits(x))) | field(1, 8) | field(2, 10) | (sat ? bit(50) : 0));
      b.expect(d, "F2F " + fname(x) + " to half" + (sat ? " sat" : ""),
               uint32_t(float_to_half(sat ? saturate(x) : x)));
    }
  {
    // Half to half with rounding: 2.5 rounded down.
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5CA8, d, 0) | rb(b.in(1, float_to_half(2.5f))) | field(1, 8) | field(1, 10) | field(1, 39) | bit(42));
    b.expect(d, "F2F half to half floor", uint32_t(float_to_half(2.0f)));
  }
  // Half immediates (see FloatToInteger): H1 of immediate 0x3E000 is 0x3E00
  // (exponent 15, mantissa 0x200: 1.5), 0x3FC00000 as a float; H0 of
  // immediate 0x3 is (0x3 << 12) & 0xFFFF = 0x3000 (exponent 12: 2^-3 =
  // 0.125), 0x3E000000 as a float.
  struct half_imm_row {
    uint32_t imm;
    bool high;
    uint32_t want;
  };
  for (const half_imm_row &r : {half_imm_row{0x3E000, true, 0x3FC00000u}, half_imm_row{0x3, false, 0x3E000000u}}) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x38A8, d, 0) | field(r.imm, 20) | field(2, 8) | field(1, 10) | (r.high ? bit(41) : 0));
    b.expect(d, std::string("F2F.F32.F16 immediate ") + (r.high ? "H1" : "H0"), r.want);
  }
}

// I2I from the meaning: the source (of its size and signedness, shifted by
// the selector) goes through abs and negation as a 32-bit int; with
// saturate it is clamped to the destination's range (an unsigned source
// counts as an unsigned 32-bit value), without it cut to the destination's
// width.
uint32_t i2i_ref(uint32_t v, unsigned src_size, bool src_signed, unsigned sel, bool abs, bool neg,
                 unsigned dst_size, bool dst_signed, bool sat) {
  const uint32_t x = v >> (8 * sel);
  int32_t s;
  if (src_size == 0)
    s = src_signed ? int8_t(x & 0xFF) : int32_t(x & 0xFF);
  else if (src_size == 1)
    s = src_signed ? int16_t(x & 0xFFFF) : int32_t(x & 0xFFFF);
  else
    s = int32_t(v);
  if (abs && s < 0) s = int32_t(0u - uint32_t(s));
  if (neg) s = int32_t(0u - uint32_t(s));
  const unsigned width = dst_size == 0 ? 8 : dst_size == 1 ? 16 : 32;
  if (!sat) return width == 32 ? uint32_t(s) : uint32_t(s) & ((1u << width) - 1);
  const int64_t value = src_signed ? int64_t(s) : int64_t(uint32_t(s));
  const int64_t lo = dst_signed ? -(int64_t(1) << (width - 1)) : 0;
  const int64_t hi = dst_signed ? (int64_t(1) << (width - 1)) - 1 : (int64_t(1) << width) - 1;
  return uint32_t(int32_t(std::min(std::max(value, lo), hi)));
}

TEST_F(FloatVk, IntegerToInteger) {
  alu_batch b(vk, "I2I");
  const uint32_t values[] = {0x00000000u, 0x0000007Fu, 0x00000080u, 0x000000FFu, 0x00008000u, 0x0000FFFFu,
                             0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFF8001u, 0x00012345u};
  for (uint32_t v : values)
    for (unsigned src = 0; src < 3; src++)
      for (unsigned dst = 0; dst < 3; dst++)
        for (unsigned sg = 0; sg < 4; sg++)
          for (bool sat : {false, true}) {
            const bool src_signed = sg & 1, dst_signed = sg & 2;
            b.row();
            const unsigned d = b.out();
            b.add(op(0x5CE0, d, 0) | rb(b.in(1, v)) | field(dst == 2 ? 2 : dst, 8) | field(src == 2 ? 2 : src, 10) |
                  (dst_signed ? bit(12) : 0) | (src_signed ? bit(13) : 0) | (sat ? bit(50) : 0));
            char what[96];
            snprintf(what, sizeof what, "I2I %08x src %u%s dst %u%s%s", v, src, src_signed ? "s" : "u", dst,
                     dst_signed ? "s" : "u", sat ? " sat" : "");
            b.expect(d, what, i2i_ref(v, src, src_signed, 0, false, false, dst, dst_signed, sat));
          }
  // Selectors, abs and negation.
  for (unsigned sel = 0; sel < 4; sel++)
    for (unsigned m = 0; m < 4; m++)
      for (bool sat : {false, true}) {
        const uint32_t v = 0x80FF7F01u;
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5CE0, d, 0) | rb(b.in(1, v)) | field(1, 8) | field(0, 10) | bit(12) | bit(13) | field(sel, 41) |
              ((m & 1) ? bit(49) : 0) | ((m & 2) ? bit(45) : 0) | (sat ? bit(50) : 0));
        b.expect(d, "I2I S8 sel " + std::to_string(sel) + " mods " + std::to_string(m) + (sat ? " sat" : ""),
                 i2i_ref(v, 0, true, sel, m & 1, m & 2, 1, true, sat));
      }
  // CC: the zero and sign flags of the value, read with P2R's condition-code
  // form (bit 0 zero, bit 1 sign).
  for (uint32_t v : {0u, 5u, 0xFFFFFF80u, 0x100u}) {
    b.row(2);
    const unsigned d = b.out(), flags = b.out();
    b.add(op(0x5CE0, d, 0) | rb(b.in(1, v)) | field(2, 8) | field(0, 10) | bit(12) | bit(13) | bit(47));
    b.add(p2r_all(flags, true));
    const uint32_t want = i2i_ref(v, 0, true, 0, false, false, 2, true, false);
    char what[64];
    snprintf(what, sizeof what, "I2I.CC %08x", v);
    b.expect(d, what, want);
    b.expect(flags, std::string(what) + " flags", (want == 0 ? 1u : 0u) | (int32_t(want) < 0 ? 2u : 0u));
  }
}

TEST_F(FloatVk, SwizzleAddIsAPlainAddInCompute) {
  alu_batch b(vk, "FSWZADD");
  for (unsigned swz : {0x00u, 0x55u, 0xE4u, 0xFFu}) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x50F8, d, b.in(1, bits(1.25f))) | rb(b.in(2, bits(10.0f))) | field(swz, 28));
    b.expect(d, "FSWZADD " + std::to_string(swz), bits(11.25f));
  }
}

TEST_F(FloatVk, SwizzleAddInAFragmentProgramFollowsTheQuadLane) {
  // a = 1, b = 10 and swizzle 0xE4 give lane 0 a + b, lane 1 -a + b, lane 2
  // a - b, lane 3 0 + b: each 2x2 quad of the 4x4 target holds all four.
  const std::vector<uint64_t> code = {mov32i(1, bits(1.0f)), mov32i(2, bits(10.0f)),
                                      op(0x50F8, 0, 1) | rb(2) | field(0xE4, 28), mov32i(3, bits(1.0f))};
  maxwell_result *r = alu_translate(code, MAXWELL_STAGE_FS);
  ASSERT_NE(r->glsl, nullptr) << r->error;
  std::string err;
  EXPECT_TRUE(shader_gate(r, nullptr, err)) << err;
  shk_graphics g;
  g.fs.result = r;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  maxwell_free(r);
  ASSERT_EQ(g.targets[0].size(), 4u * 16u);
  for (unsigned qy = 0; qy < 2; qy++)
    for (unsigned qx = 0; qx < 2; qx++) {
      std::multiset<float> quad;
      for (unsigned y = 2 * qy; y < 2 * qy + 2; y++)
        for (unsigned x = 2 * qx; x < 2 * qx + 2; x++) quad.insert(flt(g.targets[0][4 * (y * 4 + x)]));
      EXPECT_EQ(quad, (std::multiset<float>{11.0f, 9.0f, -9.0f, 10.0f})) << "quad " << qx << "," << qy;
    }
}

}  // namespace
