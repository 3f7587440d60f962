// The half-precision pair instructions run on lavapipe against references
// built on the processor's F16C conversions: each lane is a half widened to
// float, the arithmetic is float arithmetic (the translated program's too),
// and results are rounded back to halves to nearest even. Lane inputs and
// results stay clear of half denormals, which a driver may flush.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "maxwell_alu_batch.h"
#include "support/maxwell_compare.h"
#include "support/vk_harness.h"

namespace {

using namespace mxw;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

class HalfVk : public vkh_test {};

struct lanes {
  float x, y;
};

uint32_t pack(float lo, float hi) { return uint32_t(float_to_half(hi)) << 16 | float_to_half(lo); }

// A register read as a pair: swizzle 0 (low, high), 1 the word as one float
// in both lanes, 2 the low half twice, 3 the high half twice.
lanes unpack(uint32_t v, unsigned swz) {
  const float lo = half_to_float(uint16_t(v)), hi = half_to_float(uint16_t(v >> 16));
  switch (swz & 3) {
    case 1: return {flt(v), flt(v)};
    case 2: return {lo, lo};
    case 3: return {hi, hi};
    default: return {lo, hi};
  }
}
lanes operand(uint32_t v, unsigned swz, bool neg, bool abs) {
  lanes l = unpack(v, swz);
  if (abs) l = {std::fabs(l.x), std::fabs(l.y)};
  if (neg) l = {-l.x, -l.y};
  return l;
}
float saturate(float x) { return x > 0.0f ? std::min(x, 1.0f) : 0.0f; }

// The register after a half result: merge 0 both halves, 1 the x lane as a
// 32-bit float, 2 only the low half, 3 only the high half of `old`.
uint32_t store(lanes r, unsigned merge, uint32_t old, bool sat) {
  if (sat) r = {saturate(r.x), saturate(r.y)};
  switch (merge & 3) {
    case 1: return bits(r.x);
    case 2: return (old & 0xFFFF0000u) | float_to_half(r.x);
    case 3: return (old & 0xFFFFu) | uint32_t(float_to_half(r.y)) << 16;
    default: return pack(r.x, r.y);
  }
}
// The expectation for a stored result: a NaN lane may come back as any NaN.
alu_expect half_expect(lanes r, unsigned merge, uint32_t old, bool sat) {
  const uint32_t v = store(r, merge, old, sat);
  if ((merge & 3) == 1) return fexact(flt(v));
  return halves(v);
}

// The packed immediate of the register-width forms: the high half from bit
// 56 (sign) and bits 30..38, the low half from bits 20..29; the low six
// mantissa bits of each half are zero.
uint64_t packed_imm(uint32_t pair) {
  return uint64_t((pair >> 6) & 0x3FF) << 20 | uint64_t((pair >> 22) & 0x1FF) << 30 | uint64_t(pair >> 31) << 56;
}

const uint32_t kOld = 0xA5A5C3C3u;  // D before a merging store

TEST_F(HalfVk, AddAndMultiply) {
  alu_batch b(vk, "HADD2 HMUL2");
  const uint32_t a_pairs[] = {pack(1.5f, -2.25f), pack(-0.0f, 65504.0f), 0x40490FDBu /* pi as a float */};
  const uint32_t b_pairs[] = {pack(0.333251953125f, 4.0f), pack(kInf, 65504.0f), pack(kNaN, -0.5f)};
  // Register forms: every swizzle pair, the modifier bits and merges.
  for (bool mul : {false, true})
    for (uint32_t av : a_pairs)
      for (uint32_t bv : b_pairs)
        for (unsigned swz = 0; swz < 16; swz++) {
          const unsigned sa = swz & 3, sb = swz >> 2;
          b.row();
          const unsigned d = b.out();
          b.add(op(mul ? 0x5D08 : 0x5D10, d, b.in(1, av)) | rb(b.in(2, bv)) | field(sa, 47) | field(sb, 28));
          const lanes x = operand(av, sa, false, false), y = operand(bv, sb, false, false);
          const lanes r = mul ? lanes{x.x * y.x, x.y * y.y} : lanes{x.x + y.x, x.y + y.y};
          char what[96];
          snprintf(what, sizeof what, "%s %08x %08x swizzles %u %u", mul ? "HMUL2" : "HADD2", av, bv, sa, sb);
          b.expect(d, what, half_expect(r, 0, 0, false));
        }
  // Modifiers: HADD2 negates A by bit 43 and B by bit 31; HMUL2's register
  // form negates A by bit 31 and has no B negation. Abs: A 44, B 30.
  for (bool mul : {false, true})
    for (unsigned m = 0; m < 32; m++)
      for (unsigned merge = 0; merge < 4; merge++) {
        const uint32_t av = pack(-1.5f, 0.75f), bv = pack(-0.25f, -3.0f);
        const bool bit43 = m & 1, bit31 = m & 2, a_abs = m & 4, b_abs = m & 8, sat = m & 16;
        b.row();
        const unsigned d = b.out();
        b.add(mov_cb(d, 3, b.constant(kOld)));
        b.add(op(mul ? 0x5D08 : 0x5D10, d, b.in(1, av)) | rb(b.in(2, bv)) | (bit43 ? bit(43) : 0) |
              (bit31 ? bit(31) : 0) | (a_abs ? bit(44) : 0) | (b_abs ? bit(30) : 0) | (sat ? bit(32) : 0) |
              field(merge, 49));
        const bool a_neg = mul ? bit31 : bit43, b_neg = mul ? false : bit31;
        const lanes x = operand(av, 0, a_neg, a_abs), y = operand(bv, 0, b_neg, b_abs);
        const lanes r = mul ? lanes{x.x * y.x, x.y * y.y} : lanes{x.x + y.x, x.y + y.y};
        b.expect(d, std::string(mul ? "HMUL2" : "HADD2") + " mods " + std::to_string(m) + " merge " +
                        std::to_string(merge),
                 half_expect(r, merge, kOld, sat));
      }
  // Constant forms: the constant is one float for both lanes (its offset
  // covers the register form's swizzle bits); HADD2 negates it by bit 56,
  // both take its abs by bit 54.
  for (bool mul : {false, true})
    for (unsigned m = 0; m < 16; m++) {
      const uint32_t av = pack(1.5f, -2.25f), c = bits(-0.375f);
      const bool b_neg = m & 1, b_abs = m & 2, sat = m & 4, a_neg = m & 8;
      b.row();
      const unsigned d = b.out();
      b.add(op(mul ? 0x7880 : 0x7A80, d, b.in(1, av)) | cb(3, b.constant(c)) | (b_neg ? bit(56) : 0) | (b_abs ? bit(54) : 0) | (sat ? bit(52) : 0) | (a_neg ? bit(43) : 0));
      const lanes x = operand(av, 0, a_neg, false), y = operand(c, 1, !mul && b_neg, b_abs);
      const lanes r = mul ? lanes{x.x * y.x, x.y * y.y} : lanes{x.x + y.x, x.y + y.y};
      b.expect(d, std::string(mul ? "HMUL2" : "HADD2") + " constant mods " + std::to_string(m),
               half_expect(r, 0, 0, sat));
    }
  // Immediate forms: two halves with six zero mantissa bits each.
  for (bool mul : {false, true})
    for (uint32_t imm : {pack(1.5f, -2.0f), pack(-0.75f, 96.0f), 0x8000FFC0u}) {
      // With the constant -0 the compiler may drop the product's sign.
      if (mul && imm == 0x8000FFC0u) continue;
      const uint32_t av = pack(3.0f, 0.625f);
      b.row();
      const unsigned d = b.out();
      b.add(op(mul ? 0x7800 : 0x7A00, d, b.in(1, av)) | packed_imm(imm));
      const lanes x = unpack(av, 0), y = unpack(imm, 0);
      const lanes r = mul ? lanes{x.x * y.x, x.y * y.y} : lanes{x.x + y.x, x.y + y.y};
      char what[64];
      snprintf(what, sizeof what, "%s immediate %08x", mul ? "HMUL2" : "HADD2", imm);
      b.expect(d, what, half_expect(r, 0, 0, false));
    }
  // 32-bit immediate forms: A's swizzle in bits 53..54, HADD2's A negation
  // in bit 56, saturate in bit 52.
  for (bool mul : {false, true})
    for (unsigned m = 0; m < 16; m++) {
      const uint32_t av = pack(0.5f, -1.25f), imm = pack(0.1f, 0.7f);
      const unsigned swz = m & 3;
      const bool neg = m & 4, sat = m & 8;
      b.row();
      const unsigned d = b.out();
      b.add(uint64_t(mul ? 0x2A : 0x2C) << 56 | op(0, d, b.in(1, av)) | imm32(imm) | field(swz, 53) |
            (neg ? bit(56) : 0) | (sat ? bit(52) : 0));
      const lanes x = operand(av, swz, !mul && neg, false), y = unpack(imm, 0);
      const lanes r = mul ? lanes{x.x * y.x, x.y * y.y} : lanes{x.x + y.x, x.y + y.y};
      b.expect(d, std::string(mul ? "HMUL2" : "HADD2") + "32I mods " + std::to_string(m), half_expect(r, 0, 0, sat));
    }
}

lanes fma_lanes(lanes a, lanes b, lanes c) { return {std::fma(a.x, b.x, c.x), std::fma(a.y, b.y, c.y)}; }

TEST_F(HalfVk, FusedMultiplyAdd) {
  alu_batch b(vk, "HFMA2");
  // Products of two halves are exact in float, so fused and split
  // multiply-adds agree and std::fma is the reference.
  const uint32_t av = pack(1.5f, -2.25f), bv = pack(-0.333251953125f, 4.0f), cv = pack(0.125f, 7.0f);
  for (unsigned m = 0; m < 64; m++) {
    const unsigned sa = m & 3, sb = (m >> 2) & 3, sc = (m >> 4) & 3;
    if (sa == 1 || sb == 1 || sc == 1) continue;  // whole-float lanes: below
    for (unsigned neg = 0; neg < 4; neg++) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5D00, d, b.in(1, av)) | rb(b.in(2, bv)) | rc(b.in(3, cv)) | field(sa, 47) | field(sb, 28) |
            field(sc, 35) | ((neg & 1) ? bit(31) : 0) | ((neg & 2) ? bit(30) : 0));
      const lanes r = fma_lanes(operand(av, sa, false, false), operand(bv, sb, neg & 1, false),
                                operand(cv, sc, neg & 2, false));
      b.expect(d, "HFMA2 swizzles " + std::to_string(m) + " negations " + std::to_string(neg),
               half_expect(r, 0, 0, false));
    }
  }
  for (unsigned merge = 0; merge < 4; merge++)
    for (bool sat : {false, true}) {
      b.row();
      const unsigned d = b.out();
      b.add(mov_cb(d, 3, b.constant(kOld)));
      b.add(op(0x5D00, d, b.in(1, av)) | rb(b.in(2, bv)) | rc(b.in(3, cv)) | field(merge, 49) |
            (sat ? bit(32) : 0));
      b.expect(d, "HFMA2 merge " + std::to_string(merge) + (sat ? " sat" : ""),
               half_expect(fma_lanes(unpack(av, 0), unpack(bv, 0), unpack(cv, 0)), merge, kOld, sat));
    }
  // The constant-register (B constant, one float), register-constant (B is
  // register C's field, C the constant) and immediate forms; C's swizzle in
  // bits 53..54, negations B 56 and C 51, saturate 52.
  const uint32_t c32 = bits(0.375f);
  for (int form = 0; form < 3; form++)
    for (unsigned m = 0; m < 32; m++) {
      const unsigned swz = m & 3;
      const bool neg_b = m & 4, neg_c = m & 8, sat = m & 16;
      if (form == 2 && neg_b) continue;  // bit 56 is the immediate's sign
      b.row();
      const unsigned d = b.out();
      uint64_t w = op(form == 0 ? 0x7080 : form == 1 ? 0x6080 : 0x7000, d, b.in(1, av)) | field(swz, 53) |
                   (neg_b ? bit(56) : 0) | (neg_c ? bit(51) : 0) | (sat ? bit(52) : 0);
      lanes r;
      if (form == 0) {
        w |= cb(3, b.constant(c32)) | rc(b.in(3, cv));
        r = fma_lanes(unpack(av, 0), operand(c32, 1, neg_b, false), operand(cv, swz, neg_c, false));
      } else if (form == 1) {
        w |= rc(b.in(2, bv)) | cb(3, b.constant(c32));
        r = fma_lanes(unpack(av, 0), operand(bv, swz, neg_b, false), operand(c32, 1, neg_c, false));
      } else {
        const uint32_t imm = pack(-0.75f, 3.0f);
        w |= packed_imm(imm) | rc(b.in(3, cv));
        r = fma_lanes(unpack(av, 0), unpack(imm, 0), operand(cv, swz, neg_c, false));
      }
      b.add(w);
      b.expect(d, "HFMA2 form " + std::to_string(form) + " mods " + std::to_string(m), half_expect(r, 0, 0, sat));
    }
  // The 32-bit immediate form adds register D; A's swizzle is bits 53..54
  // and C's negation bit 52, above the immediate (whose bits 47..48 and 51
  // must not act as modifiers).
  for (uint32_t imm : {pack(0.5f, -2.0f), 0xbc18bc00u /* bits 47, 48 and 51 set */})
    for (unsigned m = 0; m < 8; m++) {
      const unsigned swz = m & 3;
      const bool neg_c = m & 4;
      if (swz == 1) continue;
      b.row();
      const unsigned d = b.out();
      b.add(mov_cb(d, 3, b.constant(cv)));
      b.add(uint64_t(0x28) << 56 | op(0, d, b.in(1, av)) | imm32(imm) | field(swz, 53) | (neg_c ? bit(52) : 0));
      char what[64];
      snprintf(what, sizeof what, "HFMA2.32I %08x swizzle %u%s", imm, swz, neg_c ? " -C" : "");
      b.expect(d, what,
               half_expect(fma_lanes(unpack(av, swz), unpack(imm, 0), operand(cv, 0, neg_c, false)), 0, 0, false));
    }
}


TEST_F(HalfVk, Comparisons) {
  alu_batch b(vk, "HSETP2 HSET2");
  const uint32_t av = pack(1.0f, kNaN), pairs[] = {pack(2.0f, 1.0f), pack(1.0f, kNaN), pack(-1.0f, -0.0f)};
  for (uint32_t bv : pairs)
    for (unsigned code = 0; code < 16; code++)
      for (bool joined : {false, true}) {
        // HSETP2: P0 (bits 3..5) = p0, P1 (bits 0..2) = p1, read with P2R.
        b.row(2);
        const unsigned dp = b.out(), dr = b.out();
        b.add(op(0x5D20, 0, b.in(1, av)) | rb(b.in(2, bv)) | field(code, 35) | field(PT, 39) |
              (joined ? bit(49) : 0) | field(0, 3) | 1);
        b.add(p2r_all(dp));
        b.add(op(0x5D18, dr, 1) | rb(2) | field(code, 35) | field(PT, 39) | (joined ? bit(49) : 0));
        const lanes x = unpack(av, 0), y = unpack(bv, 0);
        bool l = mxw_fcmp(code, x.x, y.x), h = mxw_fcmp(code, x.y, y.y);
        char what[64];
        snprintf(what, sizeof what, "code %u b %08x%s", code, bv, joined ? " joined" : "");
        const bool jl = l && h;
        b.expect(dp, std::string("HSETP2 ") + what, joined ? (jl ? 1u : 0u) | (jl ? 0u : 2u) : (l ? 1u : 0u) | (h ? 2u : 0u));
        b.expect(dr, std::string("HSET2 ") + what,
                 joined ? (l ? 0x3c00u : 0u) | (h ? 0x3c000000u : 0u) : (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u));
      }
  // The immediate forms (HSETP2 0x7E00, HSET2 0x7C00: B two halves) and the
  // constant forms (0x7E80, 0x7C80: B one float for both lanes, negation bit
  // 56, absolute value bit 54); the comparison sits in bits 49..52 and the
  // joined flag in bit 53 there.
  const float consts[] = {1.5f, -1.0f, 0.0f};
  for (int form = 0; form < 2; form++)
    for (unsigned k = 0; k < 3; k++)
      for (unsigned code : {1u, 2u, 3u, 5u, 6u, 9u, 13u})
        for (unsigned mods = 0; mods < 8; mods++) {
          const bool joined = mods & 1, neg = form && (mods & 2), absolute = form && (mods & 4);
          if (!form && (mods & 6)) continue;
          const uint32_t x0 = pack(1.5f, -0.5f);
          const uint32_t imm_pair = k == 0 ? pack(1.5f, 2.0f) : k == 1 ? pack(-1.0f, -0.5f) : pack(0.0f, -2.0f);
          b.row(2);
          const unsigned dp = b.out(), dr = b.out();
          const uint64_t bsrc = form ? cb(3, b.constant(bits(consts[k]))) | (neg ? bit(56) : 0) | (absolute ? bit(54) : 0)
                                     : packed_imm(imm_pair);
          const uint64_t w = bsrc | field(code, 49) | (joined ? bit(53) : 0) | field(PT, 39);
          b.add(op(form ? 0x7E80 : 0x7E00, 0, b.in(1, x0)) | w | field(0, 3) | 1);
          b.add(p2r_all(dp));
          b.add(op(form ? 0x7C80 : 0x7C00, dr, 1) | w);
          const lanes x = unpack(x0, 0);
          lanes y = form ? lanes{consts[k], consts[k]} : unpack(imm_pair, 0);
          if (absolute) y = {std::fabs(y.x), std::fabs(y.y)};
          if (neg) y = {-y.x, -y.y};
          const bool l = mxw_fcmp(code, x.x, y.x), h = mxw_fcmp(code, x.y, y.y), jl = l && h;
          char what[80];
          snprintf(what, sizeof what, "%s code %u b %u mods %u", form ? "constant" : "immediate", code, k, mods);
          b.expect(dp, std::string("HSETP2 ") + what,
                   joined ? (jl ? 1u : 0u) | (jl ? 0u : 2u) : (l ? 1u : 0u) | (h ? 2u : 0u));
          b.expect(dr, std::string("HSET2 ") + what,
                   joined ? (l ? 0x3c00u : 0u) | (h ? 0x3c000000u : 0u) : (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u));
        }
  // Combining predicate (PT or !PT) by each operation (3 acts as 2), with
  // the swizzle, negation and abs bits of both operands.
  for (unsigned cop = 0; cop < 4; cop++)
    for (bool pp : {true, false})
      for (unsigned m = 0; m < 16; m++) {
        const uint32_t x0 = pack(-2.0f, 3.0f), y0 = pack(2.5f, -1.0f);
        const unsigned sa = m & 3, sb = (m >> 2) & 3;
        if (sa == 1 || sb == 1) continue;
        for (unsigned mods = 0; mods < 16; mods += 5) {
          b.row(2);
          const unsigned dp = b.out(), dr = b.out();
          const uint64_t w = rb(b.in(2, y0)) | field(3, 35) | field(PT, 39) | (pp ? 0 : bit(42)) | field(cop, 45) |
                             field(sa, 47) | field(sb, 28) | ((mods & 1) ? bit(43) : 0) | ((mods & 2) ? bit(44) : 0) |
                             ((mods & 4) ? bit(31) : 0) | ((mods & 8) ? bit(30) : 0);
          b.add(op(0x5D20, 0, b.in(1, x0)) | w | field(0, 3) | 1);
          b.add(p2r_all(dp));
          b.add(op(0x5D18, dr, 1) | w);
          const lanes x = operand(x0, sa, mods & 1, mods & 2), y = operand(y0, sb, mods & 4, mods & 8);
          const bool l = mxw_combine(cop, x.x <= y.x, pp), h = mxw_combine(cop, x.y <= y.y, pp);
          const std::string what = "op " + std::to_string(cop) + (pp ? " PT" : " !PT") + " swizzles " +
                                   std::to_string(m) + " mods " + std::to_string(mods);
          b.expect(dp, "HSETP2 " + what, (l ? 1u : 0u) | (h ? 2u : 0u));
          b.expect(dr, "HSET2 " + what, (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u));
        }
      }
}

}  // namespace
