// The integer, bit-field, predicate and video instructions run on lavapipe:
// one program per table of (instruction form, operands), each row compared
// with a plain C++ integer reference written from what the instruction
// means. Predicates are read back through P2R, the condition code through
// P2R's condition-code form (bit 0 zero, bit 1 sign, bit 2 carry).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "maxwell_alu_batch.h"
#include "support/maxwell_compare.h"
#include "support/vk_harness.h"

namespace {

using namespace mxw;

class IntVk : public vkh_test {};

std::string hex(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "%08x", v);
  return s;
}

// Sets p0..p6 from bits 0..6 of `pattern` (R2P with mask 0x7F).
void set_preds(alu_batch &b, uint32_t pattern) { b.add(op(0x38F0, 0, b.in(9, pattern)) | imm20(0x7F)); }
// Sets the carry to c (IADD.CC of 0xFFFFFFFF and c).
// IADD.CC also writes the zero and sign flags: its sum is 1 either way, so
// both stay clear.
void set_carry(alu_batch &b, bool c) {
  b.add(op(0x5C10, RZ, b.in(8, c ? 0xFFFFFFFFu : 0u)) | rb(b.in(9, c ? 2u : 1u)) | bit(47));
}

const uint32_t kValues[] = {0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x12345678u, 0xDEADBEEFu,
                            0x0000FFFFu, 0xFFFF0000u};

TEST_F(IntVk, MovesAndSelects) {
  alu_batch b(vk, "MOV MOV32I SEL");
  for (uint32_t v : {0u, 0xFFFFFFFFu, 0x89ABCDEFu}) {
    b.row(3);
    unsigned d = b.out();
    b.add(op(0x5C98, d) | rb(b.in(1, v)));
    b.expect(d, "MOV register " + hex(v), v);
    d = b.out();
    b.add(op(0x4C98, d) | cb(3, b.constant(v)));
    b.expect(d, "MOV constant " + hex(v), v);
    d = b.out();
    b.add(mov32i(d, v));
    b.expect(d, "MOV32I " + hex(v), v);
  }
  // The 20-bit immediate is sign-extended from bit 56.
  for (int32_t v : {0x7FFFF, -0x80000, -1, 5}) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x3898, d) | imm20(v));
    b.expect(d, "MOV immediate " + std::to_string(v), uint32_t(v));
  }
  // SEL picks A when the predicate holds, else B.
  for (uint32_t preds : {0x00u, 0x7Fu, 0x15u})
    for (unsigned p = 0; p < 8; p++)
      for (bool neg : {false, true}) {
        b.row();
        const unsigned d = b.out();
        set_preds(b, preds);
        b.add(op(0x5CA0, d, b.in(1, 111)) | rb(b.in(2, 222)) | field(p, 39) | (neg ? bit(42) : 0));
        const bool pv = p == 7 ? true : (preds >> p) & 1;
        b.expect(d, "SEL p" + std::to_string(p) + (neg ? "!" : "") + " of " + hex(preds), (pv != neg) ? 111u : 222u);
      }
}

// IADD from its meaning: A + B with each operand negated by its bit. In the
// X forms a negated operand is its complement and the carry is added (so a
// multi-word subtraction borrows); the CC forms keep the carry out of the
// 33-bit sum, where a negated operand without X is its complement plus one.
struct sum33 {
  uint32_t value, carry;
};
sum33 iadd_ref(uint32_t a, uint32_t b, bool neg_a, bool neg_b, bool x, uint32_t cin) {
  const uint64_t sa = neg_a ? uint64_t(~a) : a, sb = neg_b ? uint64_t(~b) : b;
  const uint64_t s = sa + sb + (x ? cin : uint64_t(neg_a) + uint64_t(neg_b));
  return {uint32_t(s), uint32_t(s >> 32) & 1};
}

TEST_F(IntVk, AdditionsAndCarries) {
  alu_batch b(vk, "IADD IADD32I IADD3 ISCADD LEA");
  const uint32_t vals[] = {0u, 1u, 5u, 0x80000000u, 0xFFFFFFFFu};
  for (uint32_t a : vals)
    for (uint32_t bv : vals)
      for (unsigned m = 0; m < 16; m++) {
        const bool neg_a = m & 1, neg_b = m & 2, x = m & 4, cc = m & 8;
        if (neg_a && neg_b) continue;  // both negated: the table below
        for (bool cin : {false, true}) {
          if (!x && cin) continue;
          b.row(cc ? 2 : 1);
          const unsigned d = b.out();
          set_carry(b, cin);
          b.add(op(0x5C10, d, b.in(1, a)) | rb(b.in(2, bv)) | (neg_a ? bit(49) : 0) | (neg_b ? bit(48) : 0) |
                (x ? bit(43) : 0) | (cc ? bit(47) : 0));
          const sum33 r = iadd_ref(a, bv, neg_a, neg_b, x, cin);
          const std::string what = "IADD " + hex(a) + " " + hex(bv) + " mods " + std::to_string(m) + " cin " +
                                   std::to_string(cin);
          b.expect(d, what, r.value);
          if (cc) {
            // IADD.CC writes the zero and sign flags of its result too; the
            // X form keeps those of set_carry's sum, 1.
            const uint32_t flagged = x ? 1u : r.value;
            const unsigned flags = b.out();
            b.add(p2r_all(flags, true));
            b.expect(flags, what + " flags",
                     r.carry << 2 | (int32_t(flagged) < 0 ? 2u : 0u) | (flagged == 0 ? 1u : 0u));
          }
        }
      }
  // Both operands negated: -A - B, each negation its complement plus one, so
  // the carry (bit 32 of the sum of the two 33-bit negations) is set exactly
  // when 0 < A + B <= 2^32. Values around 0 and 2^32.
  const uint32_t edges[] = {0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t a : edges)
    for (uint32_t bv : edges)
      for (bool cc : {false, true}) {
        b.row(2);
        const unsigned d = b.out(), flags = b.out();
        set_carry(b, false);
        b.add(op(0x5C10, d, b.in(1, a)) | rb(b.in(2, bv)) | bit(49) | bit(48) | (cc ? bit(47) : 0));
        b.add(p2r_all(flags, true));
        const uint32_t value = 0u - a - bv;
        const uint64_t sum = uint64_t(a) + bv;
        const std::string what = std::string("IADD") + (cc ? ".CC -" : " -") + hex(a) + " -" + hex(bv);
        b.expect(d, what, value);
        if (cc)
          b.expect(flags, what + " flags",
                   (sum > 0 && sum <= 0x100000000ull ? 4u : 0u) | (int32_t(value) < 0 ? 2u : 0u) | (value == 0 ? 1u : 0u));
        else
          b.expect(flags, what + " keeps the carry clear", 0u);
      }
  // 64-bit addition and subtraction as the compiler writes them: IADD.CC on
  // the low words, IADD.X on the high words, B negated for a subtraction.
  const uint64_t wide[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull,
                           0x8000000000000000ull, 0x00000005FFFFFFFDull};
  for (uint64_t x : wide)
    for (uint64_t y : wide)
      for (bool sub : {false, true}) {
        b.row(2);
        const unsigned lo = b.out(), hi = b.out();
        b.add(op(0x5C10, lo, b.in(1, uint32_t(x))) | rb(b.in(2, uint32_t(y))) | bit(47) | (sub ? bit(48) : 0));
        b.add(op(0x5C10, hi, b.in(3, uint32_t(x >> 32))) | rb(b.in(4, uint32_t(y >> 32))) | bit(43) |
              (sub ? bit(48) : 0));
        const uint64_t want = sub ? x - y : x + y;
        char what[80];
        snprintf(what, sizeof what, "%016llx %s %016llx", static_cast<unsigned long long>(x), sub ? "-" : "+",
                 static_cast<unsigned long long>(y));
        b.expect(lo, std::string(what) + " low", uint32_t(want));
        b.expect(hi, std::string(what) + " high", uint32_t(want >> 32));
      }
  // IADD32I: CC bit 52, X bit 53, A negated by bit 56 (A never 0 here, where
  // the negated carry would need the complement).
  for (uint32_t a : {1u, 5u, 0x80000000u, 0xFFFFFFFFu})
    for (uint32_t imm : {0u, 1u, 4u, 0xFFFFFFFFu})
      for (unsigned m = 0; m < 8; m++) {
        const bool cc = m & 1, x = m & 2, neg = m & 4;
        b.row(2);
        const unsigned d = b.out(), flags = b.out();
        set_carry(b, true);
        b.add(uint64_t(0x1C) << 56 | op(0, d, b.in(1, a)) | imm32(imm) | (cc ? bit(52) : 0) | (x ? bit(53) : 0) |
              (neg ? bit(56) : 0));
        b.add(p2r_all(flags, true));
        const uint64_t s = uint64_t(neg ? 0u - a : a) + imm + (x ? 1 : 0);
        const std::string what = "IADD32I " + hex(a) + " " + hex(imm) + " mods " + std::to_string(m);
        b.expect(d, what, uint32_t(s));
        b.expect(flags, what + " carry", (cc ? uint32_t(s >> 32) & 1 : 1u) << 2);
      }
  // IADD3: three operands, each negated by its bit (A 51, B 50, C 49); the
  // carry is bit 32 of the sum, X adds the old carry.
  // Triples whose sum carries 0, 1 or 2 (of which bit 0 is kept).
  const uint32_t triples[][3] = {{1, 2, 3},
                                 {0xFFFFFFFFu, 1, 0},
                                 {0x80000000u, 0x80000000u, 0},
                                 {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                                 {0, 0, 0},
                                 {5, 0xFFFFFFFFu, 0x7FFFFFFFu}};
  for (auto &t : triples)
    for (unsigned m = 0; m < 32; m++) {
      const bool na = m & 1, nb = m & 2, nc = m & 4, cc = m & 8, x = m & 16;
      b.row(2);
      const unsigned d = b.out(), flags = b.out();
      set_carry(b, true);
      b.add(op(0x5CC0, d, b.in(1, t[0])) | rb(b.in(2, t[1])) | rc(b.in(3, t[2])) | (na ? bit(51) : 0) |
            (nb ? bit(50) : 0) | (nc ? bit(49) : 0) | (cc ? bit(47) : 0) | (x ? bit(48) : 0));
      b.add(p2r_all(flags, true));
      const uint64_t sum = uint64_t(na ? 0u - t[0] : t[0]) + uint64_t(nb ? 0u - t[1] : t[1]) +
                           uint64_t(nc ? 0u - t[2] : t[2]) + (x ? 1 : 0);
      const std::string what = "IADD3 " + hex(t[0]) + " " + hex(t[1]) + " " + hex(t[2]) + " mods " + std::to_string(m);
      b.expect(d, what, uint32_t(sum));
      b.expect(flags, what + " carry", (cc ? uint32_t(sum >> 32) & 1 : 1u) << 2);
    }
  for (int form = 0; form < 2; form++) {
    b.row();
    const unsigned d = b.out();
    b.add(op(form ? 0x38C0 : 0x4CC0, d, b.in(1, 10)) | (form ? imm20(-3) : cb(3, b.constant(uint32_t(-3)))) |
          rc(b.in(3, 100)));
    b.expect(d, form ? "IADD3 immediate" : "IADD3 constant", 107u);
  }
  // IADD3's register form: each operand whole or one half (1 low, 2 high,
  // zero-extended; A bits 35..36, B 33..34, C 31..32), negated after the
  // half is taken, and the sum of A and B shifted by 16 (bits 37..38: 1
  // right, 2 left) before C is added.
  struct iadd3_row {
    const char *what;
    uint32_t a, b, c;
    unsigned ha, hb, hc, shift;
    bool nb;
    uint32_t want;
  };
  const iadd3_row iadd3_rows[] = {
      // (0x00030000 + 0x00050000) >> 16 = 0x8, + 7 = 0xF.
      {"IADD3.RS", 0x00030000u, 0x00050000u, 7u, 0, 0, 0, 1, false, 0xFu},
      // (0x1234 + 0x1) << 16 = 0x12350000, + 0x10 = 0x12350010.
      {"IADD3.LS", 0x1234u, 1u, 0x10u, 0, 0, 0, 2, false, 0x12350010u},
      // (0x00100000 - 0x00010000) >> 16 = 0x000F0000 >> 16 = 0xF, + 0 = 0xF.
      {"IADD3.RS of A - B", 0x00100000u, 0x00010000u, 0u, 0, 0, 0, 1, true, 0xFu},
      // 0xABCD1234.H1 = 0xABCD, 0x00017777.H0 = 0x7777, 0x00020000.H1 = 0x2:
      // 0xABCD + 0x7777 + 0x2 = 0x12346.
      {"IADD3 A.H1 B.H0 C.H1", 0xABCD1234u, 0x00017777u, 0x00020000u, 2, 1, 2, 0, false, 0x12346u},
      // 0xFFFF0003.H0 = 0x3, 0x12340001.H0 = 0x1, B.H1 of 0x00050009 = 0x5
      // negated: 0x3 - 0x5 + 0x1 = -1 = 0xFFFFFFFF.
      {"IADD3 A.H0 -B.H1 C.H0", 0xFFFF0003u, 0x00050009u, 0x12340001u, 1, 2, 1, 0, true, 0xFFFFFFFFu},
      // (0x8001.H0 + 0x7FFF0000.H1) = 0x8001 + 0x7FFF = 0x10000, >> 16 = 0x1,
      // + 0xFFFF.H0 (0xFFFF) = 0x10000.
      {"IADD3.RS A.H0 B.H1 C.H0", 0x8001u, 0x7FFF0000u, 0xFFFFu, 1, 2, 1, 1, false, 0x10000u},
  };
  for (const iadd3_row &r : iadd3_rows) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5CC0, d, b.in(1, r.a)) | rb(b.in(2, r.b)) | rc(b.in(3, r.c)) | field(r.ha, 35) | field(r.hb, 33) |
          field(r.hc, 31) | field(r.shift, 37) | (r.nb ? bit(50) : 0));
    b.expect(d, r.what, r.want);
  }
  // IADD3's shift with the carry: X's carry comes in with A and B, before
  // the shift; CC keeps bit 32 of the final sum (the shifted value, a 32-bit
  // word whose shifted-out bits are gone, plus C).
  struct iadd3_carry_row {
    const char *what;
    uint32_t a, b, c;
    unsigned shift;
    bool cc, x, nc, carry_in;
    uint32_t want, carry;
  };
  const iadd3_carry_row iadd3_carry_rows[] = {
      // 0x30000 >> 16 = 3, + 0xFFFFFFFE = 0x1_00000001.
      {"IADD3.RS.CC", 0x00020000u, 0x00010000u, 0xFFFFFFFEu, 1, true, false, false, false, 1u, 1u},
      // 0x18000 << 16 keeps 0x80000000 (bit 32 is shifted out, no carry), + 5.
      {"IADD3.LS.CC", 0x00010000u, 0x00008000u, 5u, 2, true, false, false, false, 0x80000005u, 0u},
      // (0x10000 + 1) >> 16 = 1; the carry after the shift would give 2.
      {"IADD3.RS.X", 0x00010000u, 0u, 0u, 1, false, true, false, true, 1u, 1u},
      // (1 + 1) << 16 = 0x20000, + 7; the carry after the shift would give 0x10008.
      {"IADD3.LS.X", 1u, 0u, 7u, 2, false, true, false, true, 0x20007u, 1u},
      // (0x7FFF + 1) << 16 = 0x80000000, + 0xFFFF0000 = 0x1_7FFF0000.
      {"IADD3.LS.X.CC", 0x7FFFu, 0u, 0xFFFF0000u, 2, true, true, false, true, 0x7FFF0000u, 1u},
      // 0x50000 >> 16 = 5, - 3 is 5 + 0xFFFFFFFD = 0x1_00000002: no borrow, carry 1.
      {"IADD3.RS.CC of -C", 0x00050000u, 0u, 3u, 1, true, false, true, false, 2u, 1u},
      // The carry in stays when CC is not set.
      {"IADD3.RS without CC", 0x00010000u, 0xFFFF0000u, 0u, 1, false, false, false, true, 0u, 1u},
  };
  for (const iadd3_carry_row &r : iadd3_carry_rows) {
    b.row(2);
    const unsigned d = b.out(), flags = b.out();
    set_carry(b, r.carry_in);
    b.add(op(0x5CC0, d, b.in(1, r.a)) | rb(b.in(2, r.b)) | rc(b.in(3, r.c)) | field(r.shift, 37) |
          (r.nc ? bit(49) : 0) | (r.cc ? bit(47) : 0) | (r.x ? bit(48) : 0));
    b.add(p2r_all(flags, true));
    b.expect(d, r.what, r.want);
    b.expect(flags, std::string(r.what) + " carry", r.carry << 2);
  }
  // ISCADD: (A << shift) + B with negations and CC; ISCADD32I; LEA.
  for (uint32_t a : {1u, 0x40000001u, 0xFFFFFFFFu})
    for (unsigned shift : {0u, 1u, 4u, 31u})
      for (unsigned m = 0; m < 8; m++) {
        const bool na = m & 1, nb = m & 2, cc = m & 4;
        const uint32_t bv = 0xF0000000u;
        b.row(2);
        const unsigned d = b.out(), flags = b.out();
        set_carry(b, false);
        b.add(op(0x5C18, d, b.in(1, a)) | rb(b.in(2, bv)) | field(shift, 39) | (na ? bit(49) : 0) |
              (nb ? bit(48) : 0) | (cc ? bit(47) : 0));
        b.add(p2r_all(flags, true));
        const uint32_t s = (na ? 0u - a : a) << shift, t = nb ? 0u - bv : bv;
        const std::string what = "ISCADD " + hex(a) + " << " + std::to_string(shift) + " mods " + std::to_string(m);
        b.expect(d, what, s + t);
        b.expect(flags, what + " carry", cc && s + t < s ? 4u : 0u);
      }
  // ISCADD.CC with an addend of 0 never carries, whatever the shifted value;
  // with an addend that wraps the sum, it does.
  for (uint32_t a : {0u, 1u, 0x80000000u, 0xFFFFFFFFu})
    for (unsigned shift : {0u, 3u})
      for (uint32_t bv : {0u, 0xFFFFFFFFu}) {
        b.row(2);
        const unsigned d = b.out(), flags = b.out();
        set_carry(b, true);
        b.add(op(0x5C18, d, b.in(1, a)) | rb(b.in(2, bv)) | field(shift, 39) | bit(47));
        b.add(p2r_all(flags, true));
        const uint32_t s = a << shift;
        const std::string what = "ISCADD.CC " + hex(a) + " << " + std::to_string(shift) + " + " + hex(bv);
        b.expect(d, what, s + bv);
        b.expect(flags, what + " carry", s + bv < s ? 4u : 0u);
      }
  for (unsigned shift : {0u, 3u, 31u}) {
    b.row(2);
    unsigned d = b.out();
    b.add(uint64_t(0x14) << 56 | op(0, d, b.in(1, 0x12345u)) | imm32(0xABCD0000u) | field(shift, 53));
    b.expect(d, "ISCADD32I << " + std::to_string(shift), (0x12345u << shift) + 0xABCD0000u);
    d = b.out();
    for (bool na : {false, true}) {
      if (na) b.row(), d = b.out();
      b.add(op(0x5BD0, d, b.in(1, 0x12345u)) | rb(b.in(2, 0x1000u)) | field(0x1C, 46) | field(shift, 39) |
            (na ? bit(45) : 0));
      b.expect(d, "LEA << " + std::to_string(shift) + (na ? " -A" : ""),
               0x1000u + ((na ? 0u - 0x12345u : 0x12345u) << shift));
    }
  }
}

// XMAD from its meaning: a 16 x 16-bit product of the selected halves
// (sign-extended when signed), shifted by 16 with PSL, plus C as the mode
// picks it, plus the carry with X; CC keeps the carry out, MRG puts B's low
// half into the result's high half.
struct xmad_op {
  bool a_hi, b_hi, a_signed, b_signed, psl, mrg, x, cc;
  unsigned mode;
};
sum33 xmad_ref(uint32_t a, uint32_t b, uint32_t c, const xmad_op &o, uint32_t cin) {
  uint32_t xa = (a >> (o.a_hi ? 16 : 0)) & 0xFFFF, xb = (b >> (o.b_hi ? 16 : 0)) & 0xFFFF;
  if (o.a_signed) xa = uint32_t(int32_t(int16_t(xa)));
  if (o.b_signed) xb = uint32_t(int32_t(int16_t(xb)));
  uint32_t prod = xa * xb;
  if (o.psl) prod <<= 16;
  uint32_t cv;
  switch (o.mode) {
    case 1: cv = c & 0xFFFF; break;                                          // CLO
    case 2: cv = c >> 16; break;                                             // CHI
    case 3: cv = c - ((xa >> 31) << 16) - ((xb >> 31) << 16); break;         // CSFU
    case 4: cv = c + (b << 16); break;                                       // CBCC
    default: cv = c; break;
  }
  const uint64_t s = uint64_t(prod) + cv + (o.x ? cin : 0);
  uint32_t res = uint32_t(s);
  if (o.mrg) res = (res & 0xFFFF) | (b << 16);
  return {res, uint32_t(s >> 32)};
}

TEST_F(IntVk, SixteenBitMultiplyAdd) {
  alu_batch b(vk, "XMAD IMUL IMUL32I");
  std::mt19937 rng(34);
  const uint32_t as[] = {0x0003FFFFu, 0xFFFF8001u, 0x7FFF0002u, 0x12345678u};
  // Register form: every flag and mode.
  for (uint32_t a : as)
    for (unsigned mode = 0; mode < 5; mode++)
      for (unsigned flags = 0; flags < 256; flags += 1 + rng() % 12) {
        const xmad_op o{bool(flags & 1), bool(flags & 2), bool(flags & 4), bool(flags & 8), bool(flags & 16),
                        bool(flags & 32), bool(flags & 64), bool(flags & 128), mode};
        const uint32_t bv = 0x8002FFFDu, c = (flags & 1) ? 0xFFFFFFFFu : 0x00018000u;
        b.row(2);
        const unsigned d = b.out(), fl = b.out();
        set_carry(b, true);
        b.add(op(0x5B00, d, b.in(1, a)) | rb(b.in(2, bv)) | rc(b.in(3, c)) | (o.a_hi ? bit(53) : 0) |
              (o.b_hi ? bit(35) : 0) | (o.a_signed ? bit(48) : 0) | (o.b_signed ? bit(49) : 0) |
              (o.psl ? bit(36) : 0) | (o.mrg ? bit(37) : 0) | (o.x ? bit(38) : 0) | (o.cc ? bit(47) : 0) |
              field(mode, 50));
        b.add(p2r_all(fl, true));
        const sum33 r = xmad_ref(a, bv, c, o, 1);
        const std::string what = "XMAD " + hex(a) + " mode " + std::to_string(mode) + " flags " + std::to_string(flags);
        b.expect(d, what, r.value);
        b.expect(fl, what + " carry", (o.cc ? r.carry & 1 : 1u) << 2);
      }
  // The other forms: immediate (B = bits 20..35), register-constant (B from
  // register C's field, C the constant; B high 52, X 54), constant-register
  // (B the constant, B high 52, PSL 55, X 54).
  for (unsigned m = 0; m < 16; m++) {
    const bool hi = m & 1, x = m & 2, psl = m & 4, cc = m & 8;
    const uint32_t a = 0xFFFE0007u, bv = 0x0005FFF9u, c = 0xFFFFFFF0u;
    for (int form = 0; form < 3; form++) {
      b.row(2);
      const unsigned d = b.out(), fl = b.out();
      set_carry(b, true);
      uint64_t w = (cc ? bit(47) : 0) | field(form == 0 ? 0 : 2, 50) | (hi ? bit(53) : 0);
      xmad_op o{hi, false, false, false, false, false, x, cc, form == 0 ? 0u : 2u};
      uint32_t bsrc = bv;
      if (form == 0) {
        w |= op(0x3600, d, b.in(1, a)) | field(0xFFF9, 20) | rc(b.in(3, c)) | (psl ? bit(36) : 0) | (x ? bit(38) : 0);
        o.psl = psl;
        bsrc = 0xFFF9u;
      } else if (form == 1) {
        w |= op(0x5100, d, b.in(1, a)) | rc(b.in(2, bv)) | cb(3, b.constant(c)) | (psl ? bit(52) : 0) |
             (x ? bit(54) : 0);
        o.b_hi = psl;
      } else {
        w |= op(0x4E00, d, b.in(1, a)) | cb(3, b.constant(bv)) | rc(b.in(3, c)) | (hi ? bit(52) : 0) |
             (psl ? bit(55) : 0) | (x ? bit(54) : 0);
        o.b_hi = hi;
        o.psl = psl;
      }
      b.add(w);
      b.add(p2r_all(fl, true));
      const sum33 r = xmad_ref(a, bsrc, c, o, 1);
      const std::string what = "XMAD form " + std::to_string(form) + " mods " + std::to_string(m);
      b.expect(d, what, r.value);
      b.expect(fl, what + " carry", (cc ? r.carry & 1 : 1u) << 2);
    }
  }
  // The compiler's 32-bit multiply: XMAD; XMAD.MRG with B's high half;
  // XMAD.PSL.CBCC of A's and the merge's high halves.
  const uint32_t xs[4] = {0u, 0xFFFFFFFFu, 0x10001u, 0x80000000u}, ys[4] = {7u, 0xFFFFFFFFu, 0xFFFFu, 3u};
  for (int i = 0; i < 24; i++) {
    const uint32_t x = i < 4 ? xs[i] : uint32_t(rng());
    const uint32_t y = i < 4 ? ys[i] : uint32_t(rng());
    b.row(3);
    const unsigned lo = b.out(), mrg = b.out(), d = b.out();
    const unsigned ra = b.in(1, x), rb_ = b.in(2, y);
    b.add(op(0x5B00, lo, ra) | rb(rb_) | rc(RZ));
    b.add(op(0x5B00, mrg, ra) | rb(rb_) | bit(35) | bit(37) | rc(RZ));
    b.add(op(0x5B00, d, ra) | bit(53) | rb(mrg) | bit(35) | bit(36) | field(4, 50) | rc(lo));
    b.expect(d, "XMAD multiply " + hex(x) + " * " + hex(y), x * y);
  }
  // IMUL: the low word, or the high word signed (bit 40) or unsigned.
  for (uint32_t a : kValues)
    for (uint32_t bv : {3u, 0xFFFFFFFFu, 0x80000000u, 0x10000u}) {
      b.row(3);
      unsigned d = b.out();
      b.add(op(0x5C38, d, b.in(1, a)) | rb(b.in(2, bv)));
      b.expect(d, "IMUL " + hex(a) + " " + hex(bv), a * bv);
      d = b.out();
      b.add(op(0x5C38, d, 1) | rb(2) | bit(39));
      b.expect(d, "IMUL.HI.U32 " + hex(a) + " " + hex(bv), uint32_t((uint64_t(a) * bv) >> 32));
      d = b.out();
      b.add(op(0x5C38, d, 1) | rb(2) | bit(39) | bit(40) | bit(41));
      b.expect(d, "IMUL.HI.S32.S32 " + hex(a) + " " + hex(bv),
               uint32_t(uint64_t(int64_t(int32_t(a)) * int32_t(bv)) >> 32));
    }
  // The high word with mixed signedness (A signed bit 40, B signed bit 41),
  // and IMUL32I's high word (bit 53; A signed bit 54, the immediate 55).
  auto wide = [](uint32_t v, bool sgn) { return sgn ? int64_t(int32_t(v)) : int64_t(v); };
  for (uint32_t a : {3u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu})
    for (uint32_t bv : {3u, 0xFFFFFFFFu, 0x80000000u})
      for (unsigned m = 1; m < 4; m++) {
        if (m == 3) continue;  // both signed is the row above
        const bool sa = m & 1, sb = m & 2;
        b.row(2);
        const uint32_t want = uint32_t(uint64_t(wide(a, sa) * wide(bv, sb)) >> 32);
        const std::string what = std::string(sa ? ".S32" : ".U32") + (sb ? ".S32 " : ".U32 ") + hex(a) + " " + hex(bv);
        unsigned d = b.out();
        b.add(op(0x5C38, d, b.in(1, a)) | rb(b.in(2, bv)) | bit(39) | (sa ? bit(40) : 0) | (sb ? bit(41) : 0));
        b.expect(d, "IMUL.HI" + what, want);
        d = b.out();
        b.add(uint64_t(0x1F) << 56 | op(0, d, 1) | imm32(bv) | bit(53) | (sa ? bit(54) : 0) | (sb ? bit(55) : 0));
        b.expect(d, "IMUL32I.HI" + what, want);
      }
  for (bool sgn : {false, true}) {
    b.row(2);
    const uint32_t a = 0x80000000u, imm = 0xFFFFFFF0u;
    unsigned d = b.out();
    b.add(uint64_t(0x1F) << 56 | op(0, d, b.in(1, a)) | imm32(imm) | bit(53) | (sgn ? bit(54) | bit(55) : 0));
    // Unsigned factors this large overflow a signed 64-bit product.
    const uint64_t product = sgn ? uint64_t(wide(a, true) * wide(imm, true)) : uint64_t(a) * imm;
    b.expect(d, std::string("IMUL32I.HI") + (sgn ? ".S32.S32" : ".U32.U32"), uint32_t(product >> 32));
    d = b.out();
    b.add(uint64_t(0x1F) << 56 | op(0, d, 1) | imm32(imm) | (sgn ? bit(54) | bit(55) : 0));
    b.expect(d, "IMUL32I low word", a * imm);
  }
  b.row();
  const unsigned d = b.out();
  b.add(uint64_t(0x1F) << 56 | op(0, d, b.in(1, 0x12345u)) | imm32(0xFFFFFFF0u));
  b.expect(d, "IMUL32I", 0x12345u * 0xFFFFFFF0u);
}

// Integer comparison codes: 0 false, 1 <, 2 ==, 3 <=, 4 >, 5 !=, 6 >=, 7 true.
bool icmp(unsigned code, uint32_t a, uint32_t b, bool sgn) {
  const int64_t x = sgn ? int64_t(int32_t(a)) : int64_t(a), y = sgn ? int64_t(int32_t(b)) : int64_t(b);
  switch (code & 7) {
    case 0: return false;
    case 1: return x < y;
    case 2: return x == y;
    case 3: return x <= y;
    case 4: return x > y;
    case 5: return x != y;
    case 6: return x >= y;
    default: return true;
  }
}

TEST_F(IntVk, MinimumMaximumAndComparisons) {
  alu_batch b(vk, "IMNMX ISETP ISET ICMP");
  const uint32_t pairs[][2] = {{1, 2}, {2, 1}, {5, 5}, {0xFFFFFFFFu, 1}, {0x80000000u, 0x7FFFFFFFu}, {0, 0x80000000u}};
  for (auto &p : pairs)
    for (bool sgn : {false, true})
      for (bool minimum : {false, true}) {
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5C20, d, b.in(1, p[0])) | rb(b.in(2, p[1])) | field(PT, 39) | (minimum ? 0 : bit(42)) |
              (sgn ? bit(48) : 0));
        const bool lt = icmp(1, p[0], p[1], sgn);
        b.expect(d, std::string("IMNMX ") + (minimum ? "min " : "max ") + (sgn ? "S " : "U ") + hex(p[0]) + " " + hex(p[1]),
                 minimum == lt ? p[0] : p[1]);
      }
  // ISETP (P = p0, Q = p1), ISET (all ones or 1.0), ICMP (C against 0).
  for (auto &p : pairs)
    for (unsigned code = 0; code < 8; code++)
      for (bool sgn : {false, true}) {
        b.row(3);
        const unsigned dp = b.out(), ds = b.out(), dc = b.out();
        b.add(op(0x5B60, 0, b.in(1, p[0])) | rb(b.in(2, p[1])) | field(code, 49) | (sgn ? bit(48) : 0) |
              field(PT, 39) | field(0, 3) | 1);
        b.add(p2r_all(dp));
        b.add(op(0x5B50, ds, 1) | rb(2) | field(code, 49) | (sgn ? bit(48) : 0) | field(PT, 39) |
              (code & 1 ? bit(44) : 0));
        b.add(op(0x5B40, dc, b.in(3, 0xAAAAu)) | rb(b.in(4, 0x5555u)) | rc(1) | field(code, 49) | (sgn ? bit(48) : 0));
        const bool c = icmp(code, p[0], p[1], sgn);
        const std::string what = std::to_string(code) + (sgn ? " S " : " U ") + hex(p[0]) + " " + hex(p[1]);
        b.expect(dp, "ISETP " + what, c ? 1u : 2u);
        b.expect(ds, "ISET " + what, c ? (code & 1 ? 0x3f800000u : 0xFFFFFFFFu) : 0u);
        b.expect(dc, "ICMP " + what, icmp(code, p[0], 0, sgn) ? 0xAAAAu : 0x5555u);
      }
  // 64-bit comparisons as the compiler writes them: IADD.CC subtracts the low
  // words (setting carry and zero), ISETP.X (bit 43) compares the high words
  // with them.
  const uint64_t wide[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x1FFFFFFFFull, 0x7FFFFFFFFFFFFFFFull,
                           0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  for (uint64_t x : wide)
    for (uint64_t y : wide)
      for (unsigned code = 1; code < 7; code++)
        for (bool sgn : {false, true}) {
          b.row(2);
          const unsigned dp = b.out();
          b.add(op(0x5C10, RZ, b.in(1, uint32_t(x))) | rb(b.in(2, uint32_t(y))) | bit(48) | bit(47));
          b.add(op(0x5B60, 0, b.in(3, uint32_t(x >> 32))) | rb(b.in(4, uint32_t(y >> 32))) | field(code, 49) |
                (sgn ? bit(48) : 0) | bit(43) | field(PT, 39) | field(0, 3) | 1);
          b.add(p2r_all(dp));
          const bool lt = sgn ? int64_t(x) < int64_t(y) : x < y, eq = x == y;
          const bool c = code == 1 ? lt : code == 2 ? eq : code == 3 ? lt || eq : code == 4 ? !lt && !eq
                         : code == 5 ? !eq : !lt;
          char what[96];
          snprintf(what, sizeof what, "ISETP.X %u %s %016llx %016llx", code, sgn ? "S" : "U",
                   static_cast<unsigned long long>(x), static_cast<unsigned long long>(y));
          b.expect(dp, what, c ? 1u : 2u);
        }
  // Combining predicate and operation.
  for (unsigned cop = 0; cop < 4; cop++)
    for (bool pp : {true, false})
      for (unsigned code : {1u, 4u}) {
        b.row(2);
        const unsigned dp = b.out(), ds = b.out();
        b.add(op(0x5B60, 0, b.in(1, 1)) | rb(b.in(2, 2)) | field(code, 49) | field(PT, 39) | (pp ? 0 : bit(42)) |
              field(cop, 45) | field(0, 3) | 1);
        b.add(p2r_all(dp));
        b.add(op(0x5B50, ds, 1) | rb(2) | field(code, 49) | field(PT, 39) | (pp ? 0 : bit(42)) | field(cop, 45));
        const bool c = icmp(code, 1, 2, false);
        const std::string what = " op " + std::to_string(cop) + (pp ? " PT" : " !PT") + " code " + std::to_string(code);
        b.expect(dp, "ISETP" + what, (mxw_combine(cop, c, pp) ? 1u : 0u) | (mxw_combine(cop, !c, pp) ? 2u : 0u));
        b.expect(ds, "ISET" + what, mxw_combine(cop, c, pp) ? 0xFFFFFFFFu : 0u);
      }
  // ICMP's other forms: constant B (0x4B40), register-constant (B from
  // register C's field, C the constant: 0x5340), immediate B (0x3640).
  for (uint32_t c : {0u, 0xFFFFFFFFu}) {
    b.row(3);
    unsigned d = b.out();
    b.add(op(0x4B40, d, b.in(1, 7)) | cb(3, b.constant(9)) | rc(b.in(3, c)) | field(2, 49));
    b.expect(d, "ICMP constant " + hex(c), c == 0 ? 7u : 9u);
    d = b.out();
    b.add(op(0x5340, d, b.in(1, 7)) | rc(b.in(2, 9)) | cb(3, b.constant(c)) | field(2, 49));
    b.expect(d, "ICMP register-constant " + hex(c), c == 0 ? 7u : 9u);
    d = b.out();
    b.add(op(0x3640, d, b.in(1, 7)) | imm20(-9) | rc(b.in(3, c)) | field(1, 49) | bit(48));
    b.expect(d, "ICMP immediate " + hex(c), int32_t(c) < 0 ? 7u : uint32_t(-9));
  }
}

// SHF from its meaning: the 64-bit C:A shifted, the result's low word
// (right) or high word (left); the amount wraps to the width or clamps to
// it; a signed right shift brings in C's sign.
uint32_t shf_ref(uint32_t a, uint32_t c, uint32_t s, bool left, bool wide, bool wrap, bool sgn) {
  const unsigned width = wide ? 64 : 32;
  s = wrap ? s & (width - 1) : std::min(s, width);
  const uint64_t v = uint64_t(c) << 32 | a;
  if (left) return s >= 64 ? 0 : uint32_t((v << s) >> 32);
  if (!wide) return uint32_t(v >> s);
  if (s >= 64) return sgn ? uint32_t(int32_t(c) >> 31) : 0;
  return sgn ? uint32_t(int64_t(v) >> s) : uint32_t(v >> s);
}

TEST_F(IntVk, Shifts) {
  alu_batch b(vk, "SHL SHR SHF");
  const uint32_t amounts[] = {0, 1, 4, 31, 32, 33, 40, 63, 64, 65, 200, 0xFFFFFFFFu};
  for (uint32_t a : {0x80000001u, 0x7FFFFFFFu, 0xDEADBEEFu})
    for (uint32_t s : amounts) {
      b.row(4);
      unsigned d = b.out();
      b.add(op(0x5C48, d, b.in(1, a)) | rb(b.in(2, s)));
      b.expect(d, "SHL " + hex(a) + " by " + std::to_string(s), s >= 32 ? 0u : a << s);
      d = b.out();
      b.add(op(0x5C48, d, 1) | rb(2) | bit(39));
      b.expect(d, "SHL.W " + hex(a) + " by " + std::to_string(s), a << (s & 31));
      d = b.out();
      b.add(op(0x5C28, d, 1) | rb(2));
      b.expect(d, "SHR.U32 " + hex(a) + " by " + std::to_string(s), s >= 32 ? 0u : a >> s);
      d = b.out();
      b.add(op(0x5C28, d, 1) | rb(2) | bit(48));
      b.expect(d, "SHR.S32 " + hex(a) + " by " + std::to_string(s), uint32_t(int32_t(a) >> std::min(s, 31u)));
      // .W (bit 39) takes the shift modulo 32; .BREV (bit 40) reverses A first.
      b.row(3);
      d = b.out();
      b.add(op(0x5C28, d, 1) | rb(2) | bit(39));
      b.expect(d, "SHR.W.U32 " + hex(a) + " by " + std::to_string(s), a >> (s & 31));
      d = b.out();
      b.add(op(0x5C28, d, 1) | rb(2) | bit(39) | bit(48));
      b.expect(d, "SHR.W.S32 " + hex(a) + " by " + std::to_string(s), uint32_t(int32_t(a) >> (s & 31)));
      d = b.out();
      b.add(op(0x5C28, d, 1) | rb(2) | bit(40));
      uint32_t r = 0;
      for (int k = 0; k < 32; k++) r |= ((a >> k) & 1u) << (31 - k);
      b.expect(d, "SHR.BREV.U32 " + hex(a) + " by " + std::to_string(s), s >= 32 ? 0u : r >> s);
    }
  {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x3848, d, b.in(1, 3)) | imm20(5));
    b.expect(d, "SHL immediate", 3u << 5);
  }
  // SHF: left and right, 32 and 64 bits, wrap and clamp, signed right;
  // register amounts and the immediate's six bits.
  for (uint32_t s : {0u, 1u, 5u, 31u, 32u, 33u, 63u, 64u, 70u, 0x80000024u})
    for (unsigned m = 0; m < 16; m++) {
      const bool left = m & 1, wide = m & 2, wrap = m & 4, sgn = m & 8;
      if (sgn && (left || !wide)) continue;
      const uint32_t a = 0x89ABCDEFu, c = 0xF1234567u;
      b.row();
      const unsigned d = b.out();
      b.add(op(left ? 0x5BF8 : 0x5CF8, d, b.in(1, a)) | rb(b.in(2, s)) | rc(b.in(3, c)) | (wide ? bit(38) : 0) |
            (sgn ? bit(37) : 0) | (wrap ? bit(50) : 0));
      b.expect(d, "SHF " + std::to_string(m) + " by " + hex(s), shf_ref(a, c, s, left, wide, wrap, sgn));
    }
  for (uint32_t s : {0u, 7u, 32u, 48u, 63u})
    for (bool left : {false, true}) {
      const uint32_t a = 0x89ABCDEFu, c = 0xF1234567u;
      b.row();
      const unsigned d = b.out();
      b.add(op(left ? 0x36F8 : 0x38F8, d, b.in(1, a)) | field(s, 20) | rc(b.in(3, c)) | bit(38) | (left ? 0 : bit(37)));
      b.expect(d, std::string("SHF immediate ") + (left ? "L " : "R.S64 ") + std::to_string(s),
               shf_ref(a, c, s, left, true, false, !left));
    }
}

// LOP3's table: bit (a << 2 | b << 1 | c) of the table is the result bit.
uint32_t lop3_ref(unsigned table, uint32_t a, uint32_t b, uint32_t c) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) {
    const unsigned idx = ((a >> i) & 1) << 2 | ((b >> i) & 1) << 1 | ((c >> i) & 1);
    r |= uint32_t((table >> idx) & 1) << i;
  }
  return r;
}

TEST_F(IntVk, LogicAndBitFields) {
  alu_batch b(vk, "LOP LOP32I LOP3 BFE BFI POPC FLO PRMT");
  const uint32_t a = 0xF0F0CCCCu, bv = 0xFF00AAAAu;
  // LOP: inversions, the four operations (3 passes B), predicate modes.
  for (unsigned m = 0; m < 16; m++)
    for (unsigned mode = 0; mode < 5; mode++) {
      const bool ia = m & 1, ib = m & 2;
      const unsigned o = m >> 2;
      b.row(2);
      const unsigned d = b.out(), dp = b.out();
      set_preds(b, 0x7F);
      const uint32_t x = ia ? ~a : a, y = ib ? ~bv : bv;
      const uint32_t want = o == 0 ? x & y : o == 1 ? x | y : o == 2 ? x ^ y : y;
      // mode 4: no predicate result (PT).
      b.add(op(0x5C40, d, b.in(1, a)) | rb(b.in(2, bv)) | (ia ? bit(39) : 0) | (ib ? bit(40) : 0) | field(o, 41) |
            field(mode == 4 ? 7 : 3, 48) | field(mode & 3, 44));
      b.add(p2r_all(dp));
      const bool pv = mode == 0 ? false : mode == 1 ? true : mode == 2 ? want == 0 : want != 0;
      const std::string what = "LOP " + std::to_string(m) + " mode " + std::to_string(mode);
      b.expect(d, what, want);
      b.expect(dp, what + " predicate", mode == 4 ? 0x7Fu : (0x7Fu & ~8u) | (pv ? 8u : 0u));
    }
  {
    // A zero result sets the predicate in mode 2.
    b.row(2);
    const unsigned d = b.out(), dp = b.out();
    set_preds(b, 0);
    b.add(op(0x5C40, d, b.in(1, 0x0F)) | rb(b.in(2, 0xF0)) | field(0, 41) | field(2, 48) | field(2, 44));
    b.add(p2r_all(dp));
    b.expect(d, "LOP zero", 0u);
    b.expect(dp, "LOP zero predicate", 4u);
  }
  for (unsigned m = 0; m < 16; m++) {
    const bool ia = m & 1, ii = m & 2;
    const unsigned o = m >> 2;
    const uint32_t imm = 0x0FF0F00Fu;
    b.row();
    const unsigned d = b.out();
    b.add(uint64_t(0x04) << 56 | op(0, d, b.in(1, a)) | imm32(imm) | (ia ? bit(55) : 0) | (ii ? bit(56) : 0) |
          field(o, 53));
    const uint32_t x = ia ? ~a : a, y = ii ? ~imm : imm;
    b.expect(d, "LOP32I " + std::to_string(m), o == 0 ? x & y : o == 1 ? x | y : o == 2 ? x ^ y : y);
  }
  // LOP3 truth tables: none, exclusive or of three, all, the operands, the
  // majority, and random tables; in all three forms.
  std::mt19937 rng(3);
  std::vector<unsigned> tables = {0x00, 0x96, 0xFF, 0xF0, 0xCC, 0xAA, 0xE8, 0x80, 0x01, 0x6A};
  for (int i = 0; i < 12; i++) tables.push_back(rng() & 0xFF);
  const uint32_t c = 0x0F0F3C3Cu;
  for (unsigned t : tables)
    for (int form = 0; form < 3; form++) {
      b.row();
      const unsigned d = b.out();
      uint32_t bsrc = bv;
      if (form == 0)
        b.add(op(0x5BE0, d, b.in(1, a)) | rb(b.in(2, bv)) | field(t, 28) | rc(b.in(3, c)));
      else if (form == 1)
        b.add(op(0x0200, d, b.in(1, a)) | cb(3, b.constant(bv)) | field(t, 48) | rc(b.in(3, c)));
      else
        b.add(uint64_t(0x3C) << 56 | op(0, d, b.in(1, a)) | imm20(-0x5556) | field(t, 48) | rc(b.in(3, c))),
            bsrc = uint32_t(-0x5556);
      b.expect(d, "LOP3 table " + std::to_string(t) + " form " + std::to_string(form), lop3_ref(t, a, bsrc, c));
    }
  // BFE: position bits 0..7, length 8..15 of B; length 0 and positions at
  // and past 32 give 0 (signed: the sign of A for a position past 31).
  const uint32_t values[] = {0xDEADBEEFu, 0x7FFFFFFFu, 0x80000000u};
  for (uint32_t v : values)
    for (uint32_t pos : {0u, 4u, 16u, 31u, 32u, 40u, 255u})
      for (uint32_t len : {0u, 1u, 8u, 16u, 31u, 32u, 40u}) {
        b.row(2);
        const uint32_t ctl = pos | len << 8 | 0xAB0000u;
        unsigned d = b.out();
        b.add(op(0x5C00, d, b.in(1, v)) | rb(b.in(2, ctl)));
        uint32_t l = pos >= 32 ? 0 : std::min(len, 32 - pos);
        const uint32_t field_v = l == 0 ? 0 : (v >> pos) & (l == 32 ? ~0u : (1u << l) - 1);
        char what[64];
        snprintf(what, sizeof what, "%08x pos %u len %u", v, pos, len);
        b.expect(d, std::string("BFE.U32 ") + what, len == 0 ? 0u : field_v);
        d = b.out();
        b.add(op(0x5C00, d, 1) | rb(2) | bit(48));
        uint32_t sw;
        if (len == 0)
          sw = 0;
        else if (pos >= 32)
          sw = int32_t(v) < 0 ? ~0u : 0u;
        else
          sw = (field_v >> (l - 1)) & 1 && l < 32 ? field_v | ~((1u << l) - 1) : field_v;
        b.expect(d, std::string("BFE.S32 ") + what, sw);
      }
  // BFI: the low `len` bits of A into C at `pos`, in every form.
  for (uint32_t pos : {0u, 8u, 28u, 31u, 32u})
    for (uint32_t len : {0u, 4u, 8u, 32u})
      for (int form = 0; form < 4; form++) {
        const uint32_t ins = 0x12345678u, base = 0xAAAAAAAAu, ctl = pos | len << 8;
        b.row();
        const unsigned d = b.out();
        const uint64_t w = form == 0   ? op(0x5BF0, d, b.in(1, ins)) | rb(b.in(2, ctl)) | rc(b.in(3, base))
                           : form == 1 ? op(0x4BF0, d, b.in(1, ins)) | cb(3, b.constant(ctl)) | rc(b.in(3, base))
                           : form == 2 ? op(0x53F0, d, b.in(1, ins)) | cb(3, b.constant(ctl)) | rc(b.in(3, base))
                                       : op(0x36F0, d, b.in(1, ins)) | imm20(int32_t(ctl)) | rc(b.in(3, base));
        b.add(w);
        uint32_t want = base;
        if (len && pos < 32) {
          const uint32_t l = std::min(len, 32 - pos), mask = (l == 32 ? ~0u : (1u << l) - 1) << pos;
          want = (base & ~mask) | ((ins << pos) & mask);
        }
        b.expect(d, "BFI form " + std::to_string(form) + " pos " + std::to_string(pos) + " len " + std::to_string(len),
                 want);
      }
  // POPC (bit 40 counts the complement) and FLO (the highest set bit, all
  // ones for none; signed: the highest bit that differs from the sign).
  for (uint32_t v : kValues) {
    b.row(4);
    unsigned d = b.out();
    b.add(op(0x5C08, d) | rb(b.in(1, v)));
    b.expect(d, "POPC " + hex(v), uint32_t(__builtin_popcount(v)));
    d = b.out();
    b.add(op(0x5C08, d) | rb(1) | bit(40));
    b.expect(d, "POPC ~" + hex(v), uint32_t(__builtin_popcount(~v)));
    d = b.out();
    b.add(op(0x5C30, d) | rb(1));
    b.expect(d, "FLO.U32 " + hex(v), v ? 31u - uint32_t(__builtin_clz(v)) : 0xFFFFFFFFu);
    d = b.out();
    b.add(op(0x5C30, d) | rb(1) | bit(48));
    const uint32_t s = int32_t(v) < 0 ? ~v : v;
    b.expect(d, "FLO.S32 " + hex(v), s ? 31u - uint32_t(__builtin_clz(s)) : 0xFFFFFFFFu);
    // .INV (bit 40) looks at ~B; .SH (bit 41) gives the shift amount
    // 31 - position (none found stays all ones).
    b.row(3);
    d = b.out();
    b.add(op(0x5C30, d) | rb(1) | bit(40));
    b.expect(d, "FLO.U32.INV " + hex(v), ~v ? 31u - uint32_t(__builtin_clz(~v)) : 0xFFFFFFFFu);
    d = b.out();
    b.add(op(0x5C30, d) | rb(1) | bit(41));
    b.expect(d, "FLO.U32.SH " + hex(v), v ? uint32_t(__builtin_clz(v)) : 0xFFFFFFFFu);
    d = b.out();
    b.add(op(0x5C30, d) | rb(1) | bit(40) | bit(41) | bit(48));
    const uint32_t si = int32_t(~v) < 0 ? v : ~v;
    b.expect(d, "FLO.S32.INV.SH " + hex(v), si ? uint32_t(__builtin_clz(si)) : 0xFFFFFFFFu);
  }
  // PRMT: every selector nibble picks a byte of A (0..3) or C (4..7); bit 3
  // replicates the picked byte's sign.
  const uint32_t pa = 0xB322F180u, pc = 0x7FE655C4u;
  std::vector<uint32_t> selectors = {0x3210, 0x7654, 0x0123, 0x4444, 0x8880, 0x9991, 0xBA98, 0xFEDC, 0x1C3E};
  for (int i = 0; i < 16; i++) selectors.push_back(rng() & 0xFFFF);
  for (uint32_t sel : selectors)
    for (int form = 0; form < 4; form++) {
      const uint64_t pair = uint64_t(pc) << 32 | pa;
      uint32_t want = 0;
      for (int k = 0; k < 4; k++) {
        const uint32_t n = (sel >> (4 * k)) & 15, byte = uint32_t(pair >> (8 * (n & 7))) & 0xFF;
        want |= (n & 8 ? (byte & 0x80 ? 0xFFu : 0u) : byte) << (8 * k);
      }
      b.row();
      const unsigned d = b.out();
      // Register, constant selector, register-constant (selector from
      // register C's field, C from the buffer) and immediate selector.
      const uint64_t w = form == 0   ? op(0x5BC0, d, b.in(1, pa)) | rb(b.in(2, sel)) | rc(b.in(3, pc))
                         : form == 1 ? op(0x4BC0, d, b.in(1, pa)) | cb(3, b.constant(sel)) | rc(b.in(3, pc))
                         : form == 2 ? op(0x53C0, d, b.in(1, pa)) | rc(b.in(2, sel)) | cb(3, b.constant(pc))
                                     : op(0x36C0, d, b.in(1, pa)) | imm20(int32_t(sel)) | rc(b.in(3, pc));
      b.add(w);
      b.expect(d, "PRMT " + hex(sel) + " form " + std::to_string(form), want);
    }
}

TEST_F(IntVk, PredicatesAndConditionCode) {
  alu_batch b(vk, "PSETP PSET CSETP P2R R2P");
  // PSETP and PSET over every pair of source predicates (values from the
  // pattern 0b0101010, PT = 7) with negations and operations.
  const uint32_t pattern = 0x2A;
  auto pv = [&](unsigned p) { return p == 7 ? true : bool((pattern >> p) & 1); };
  for (unsigned pa : {0u, 1u, 7u})
    for (unsigned pb : {2u, 3u, 7u})
      for (unsigned m = 0; m < 64; m += 3) {
        const bool na = m & 1, nb = m & 2, ncomb = m & 32;
        const unsigned op1 = (m >> 2) & 3, op2 = (m >> 4) & 1;
        b.row(2);
        const unsigned dp = b.out(), ds = b.out();
        set_preds(b, pattern);
        const uint64_t w = field(pa, 12) | (na ? bit(15) : 0) | field(op1, 24) | field(pb, 29) | (nb ? bit(32) : 0) |
                           field(4, 39) | (ncomb ? bit(42) : 0) | field(op2, 45);
        // P = p5, Q = p6; the rest keep the pattern.
        b.add(op(0x5090, 0, 0) | w | field(5, 3) | 6);
        b.add(p2r_all(dp));
        set_preds(b, pattern);
        b.add(op(0x5088, ds, 0) | w | (m & 8 ? bit(44) : 0));
        const bool v = mxw_combine(op1, pv(pa) != na, pv(pb) != nb), pp = pv(4) != ncomb;
        const std::string what = "p" + std::to_string(pa) + " p" + std::to_string(pb) + " mods " + std::to_string(m);
        b.expect(dp, "PSETP " + what,
                 (pattern & 0x1F) | (mxw_combine(op2, v, pp) ? 0x20u : 0u) | (mxw_combine(op2, !v, pp) ? 0x40u : 0u));
        b.expect(ds, "PSET " + what, mxw_combine(op2, v, pp) ? (m & 8 ? 0x3f800000u : 0xFFFFFFFFu) : 0u);
      }
  // CSETP: the condition code from I2I.CC of a value (zero and sign), each
  // test 0..6, 9..15, into P = p0, Q = p1.
  for (uint32_t v : {0u, 5u, 0x80000000u})
    for (unsigned test : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
      b.row();
      const unsigned dp = b.out();
      set_preds(b, 0);
      b.add(op(0x5CE0, RZ, 0) | rb(b.in(1, v)) | field(2, 8) | field(2, 10) | bit(12) | bit(13) | bit(47));
      b.add(op(0x50A0, 0, 0) | field(test, 8) | field(PT, 39) | field(0, 3) | 1);
      b.add(p2r_all(dp));
      const bool z = v == 0, s = int32_t(v) < 0;
      const unsigned t = test > 8 ? test - 8 : test;
      const bool c = test == 15 ? true
                     : t == 0   ? false
                     : t == 1   ? s
                     : t == 2   ? z
                     : t == 3   ? z || s
                     : t == 4   ? !z && !s
                     : t == 5   ? !z
                                : !s;
      b.expect(dp, "CSETP " + std::to_string(test) + " of " + hex(v), c ? 1u : 2u);
    }
  // P2R: predicates (mask 0x7F) or the condition code (mask 0xF) into the
  // byte chosen by the selector, keeping A's other bits.
  for (unsigned sel = 0; sel < 4; sel++)
    for (uint32_t mask : {0x7Fu, 0x55u, 0xFFFFFFFFu, 0x0u}) {
      b.row(2);
      unsigned d = b.out();
      set_preds(b, 0x5B);
      b.add(op(0x5CE8, d, b.in(1, 0xA5A5A5A5u)) | rb(b.in(2, mask)) | field(sel, 41));
      uint32_t m = (mask & 0x7F) << (8 * sel);
      b.expect(d, "P2R sel " + std::to_string(sel) + " mask " + hex(mask), (0xA5A5A5A5u & ~m) | ((0x5Bu << (8 * sel)) & m));
      d = b.out();
      // The carry from set_carry's IADD.CC, then sign (and no zero) from I2I.CC.
      set_carry(b, true);
      b.add(op(0x5CE0, RZ, 0) | rb(b.in(3, 0xFFFFFF00u)) | field(2, 8) | field(2, 10) | bit(12) | bit(13) | bit(47));
      b.add(op(0x5CE8, d, 1) | rb(2) | field(sel, 41) | bit(40));
      m = (mask & 0xF) << (8 * sel);
      b.expect(d, "P2R.CC sel " + std::to_string(sel) + " mask " + hex(mask),
               (0xA5A5A5A5u & ~m) | ((0x6u << (8 * sel)) & m));
    }
  // R2P: only the predicates whose mask bit is set take A's bit (of the
  // selected byte); the others keep their values.
  for (unsigned sel = 0; sel < 4; sel++)
    for (uint32_t mask : {0x7Fu, 0x0Fu, 0x50u, 0u}) {
      b.row();
      const unsigned d = b.out();
      set_preds(b, 0x33);
      const uint32_t a = 0x6C2A5A17u;
      b.add(op(0x5CF0, 0, b.in(1, a)) | rb(b.in(2, mask)) | field(sel, 41));
      b.add(p2r_all(d));
      const uint32_t byte = (a >> (8 * sel)) & 0x7F;
      b.expect(d, "R2P sel " + std::to_string(sel) + " mask " + hex(mask), (0x33u & ~mask & 0x7F) | (byte & mask));
    }
}

// A video operand: format 0..1 a byte (selector picks it), 2 a half, 3 the
// word; sign-extended when signed.
uint32_t video_ref(uint32_t v, unsigned sel3, bool sgn) {
  // sel3: the three-bit field, 0..3 bytes, 4..5 halves, 6..7 the word.
  if (sel3 >= 6) return v;
  if (sel3 >= 4) {
    const uint32_t h = (v >> (16 * (sel3 - 4))) & 0xFFFF;
    return sgn ? uint32_t(int32_t(int16_t(h))) : h;
  }
  const uint32_t byte = (v >> (8 * sel3)) & 0xFF;
  return sgn ? uint32_t(int32_t(int8_t(byte))) : byte;
}

TEST_F(IntVk, VideoMultiplyAddAndCompare) {
  alu_batch b(vk, "VMAD VSETP");
  const uint32_t a = 0x80FF7F02u, bv = 0xFFFE8003u, c = 1000;
  for (unsigned sa = 0; sa < 8; sa++)
    for (unsigned sb = 0; sb < 8; sb++)
      for (unsigned sg = 0; sg < 4; sg++) {
        const bool sga = sg & 1, sgb = sg & 2;
        b.row();
        const unsigned d = b.out();
        b.add(op(0x5F00, d, b.in(1, a)) | field(sa, 36) | rb(b.in(2, bv)) | field(sb, 28) | bit(50) |
              (sga ? bit(48) : 0) | (sgb ? bit(49) : 0) | rc(b.in(3, c)));
        b.expect(d,
                 "VMAD A sel " + std::to_string(sa) + " B sel " + std::to_string(sb) + " signs " + std::to_string(sg),
                 video_ref(a, sa, sga) * video_ref(bv, sb, sgb) + c);
      }
  // The 16-bit immediate B, sign-extended when B is signed.
  for (uint32_t imm : {0x0005u, 0x8005u})
    for (bool sgb : {false, true}) {
      b.row();
      const unsigned d = b.out();
      b.add(op(0x5F00, d, b.in(1, a)) | field(0, 36) | field(imm, 20) | (sgb ? bit(49) : 0) | rc(b.in(3, c)));
      const uint32_t bi = sgb && (imm & 0x8000) ? imm | 0xFFFF0000u : imm;
      b.expect(d, "VMAD immediate " + hex(imm) + (sgb ? " S" : " U"), video_ref(a, 0, false) * bi + c);
    }
  // VMAD.SAT (bit 55): the exact A * B + C clamped to the result's range,
  // signed when either source is signed (C is then read as signed too).
  // Selectors 6: whole registers.
  struct sat_row {
    uint32_t a, b, c;
    bool sa, sb;
    uint32_t want;
  };
  const sat_row sat_rows[] = {
      // 0xFFFFFFFF * 2 + 5 = 0x200000003, above 0xFFFFFFFF: 0xFFFFFFFF.
      {0xFFFFFFFFu, 2u, 5u, false, false, 0xFFFFFFFFu},
      // 3 * 4 + 5 = 17 = 0x11, in range.
      {3u, 4u, 5u, false, false, 0x11u},
      // 0x7FFFFFFF * 2 + 0 = 0xFFFFFFFE, above 2^31 - 1: 0x7FFFFFFF.
      {0x7FFFFFFFu, 2u, 0u, true, true, 0x7FFFFFFFu},
      // -2^31 * 3 + (-1) = -6442450945, below -2^31: 0x80000000.
      {0x80000000u, 3u, 0xFFFFFFFFu, true, true, 0x80000000u},
      // -2 * 5 + 3 = -7 = 0xFFFFFFF9, in range.
      {0xFFFFFFFEu, 5u, 3u, true, true, 0xFFFFFFF9u},
      // Signed A, unsigned B: -1 * 0xFFFFFFFF + 0 = -4294967295, below -2^31:
      // 0x80000000.
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0u, true, false, 0x80000000u},
  };
  for (const sat_row &r : sat_rows) {
    b.row();
    const unsigned d = b.out();
    b.add(op(0x5F00, d, b.in(1, r.a)) | field(6, 36) | rb(b.in(2, r.b)) | field(6, 28) | bit(50) |
          (r.sa ? bit(48) : 0) | (r.sb ? bit(49) : 0) | rc(b.in(3, r.c)) | bit(55));
    b.expect(d, "VMAD.SAT " + hex(r.a) + (r.sa ? " S" : " U") + " * " + hex(r.b) + (r.sb ? " S" : " U") + " + " + hex(r.c),
             r.want);
  }
  // The post-shift (bits 51..52: 1 right by 7, 2 right by 15) of the exact
  // A * B + C, arithmetic when the result is signed, before the saturation
  // or the cut to 32 bits; with CC (bit 47) the zero and sign flags of the
  // result (read back by P2R of the condition code: bit 0 zero, bit 1 sign;
  // the carry, bit 2, is left as it was, 0 here).
  struct shift_row {
    uint32_t a, b, c;
    unsigned sel_a, sel_b;  // video selectors (6: the whole register)
    bool sa, sb;
  };
  const shift_row shift_rows[] = {
      {0x00001234u, 0x00000567u, 0x00000089u, 6, 6, false, false},  // small, unsigned
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 6, 6, false, false},  // the largest unsigned product
      {0x80000000u, 0x7FFFFFFFu, 0x00000001u, 6, 6, true, true},    // a large negative product
      {0xFFFFFF80u, 0x00000003u, 0xFFFFFFC0u, 6, 6, true, false},   // -128 * 3 - 64: a small negative sum
      {0x0000FF80u, 0x00007FFFu, 0x12345678u, 4, 4, true, true},    // halves: -128 * 32767 + C
      {0x000000FFu, 0x0000FF00u, 0x00000000u, 0, 1, false, false},  // bytes 0 and 1: 255 * 255
      {0x40000000u, 0x00000004u, 0x00000000u, 6, 6, true, true},    // 2^32 exactly: saturates, shifts to 2^25
      {0x00000000u, 0x12345678u, 0x00000000u, 6, 6, false, true},   // zero
  };
  for (const shift_row &r : shift_rows)
    for (unsigned shift = 0; shift < 3; shift++)
      for (int sat = 0; sat < 2; sat++) {
        const int64_t ta = r.sa ? int64_t(int32_t(video_ref(r.a, r.sel_a, true))) : int64_t(video_ref(r.a, r.sel_a, false));
        const int64_t tb = r.sb ? int64_t(int32_t(video_ref(r.b, r.sel_b, true))) : int64_t(video_ref(r.b, r.sel_b, false));
        const bool sgn = r.sa || r.sb;
        const __int128 tc = sgn ? __int128(int32_t(r.c)) : __int128(r.c);
        __int128 t = __int128(ta) * __int128(tb) + tc;
        t >>= (shift == 1 ? 7 : shift == 2 ? 15 : 0);  // arithmetic: a negative sum stays negative
        if (sat) {
          const __int128 lo = sgn ? __int128(INT32_MIN) : 0, hi = sgn ? __int128(INT32_MAX) : __int128(UINT32_MAX);
          t = t < lo ? lo : t > hi ? hi : t;
        }
        const uint32_t want = uint32_t(uint64_t(t));
        const uint32_t flags = (want == 0 ? 1u : 0u) | (int32_t(want) < 0 ? 2u : 0u);
        b.row(2);
        const unsigned d = b.out(), dp = b.out();
        b.add(op(0x5F00, d, b.in(1, r.a)) | field(r.sel_a, 36) | rb(b.in(2, r.b)) | field(r.sel_b, 28) | bit(50) |
              (r.sa ? bit(48) : 0) | (r.sb ? bit(49) : 0) | rc(b.in(3, r.c)) | field(shift, 51) | (sat ? bit(55) : 0) |
              bit(47));
        b.add(p2r_all(dp, true));
        const std::string what = "VMAD" + std::string(sat ? ".SAT" : "") + (shift ? shift == 1 ? ".SHR_7" : ".SHR_15" : "") +
                                 ".CC " + hex(r.a) + (r.sa ? " S" : " U") + " * " + hex(r.b) + (r.sb ? " S" : " U") +
                                 " + " + hex(r.c);
        b.expect(d, what, want);
        b.expect(dp, what + " flags", flags);
      }
  // VSETP: the comparison code is bit 47 x 4 + bits 43..44.
  for (unsigned sa : {0u, 3u, 4u, 6u})
    for (unsigned sb : {1u, 5u, 7u})
      for (unsigned code = 0; code < 8; code++)
        for (unsigned sg = 0; sg < 4; sg += 3) {
          b.row();
          const unsigned dp = b.out();
          b.add(op(0x50F0, 0, b.in(1, a)) | field(sa, 36) | rb(b.in(2, bv)) | field(sb, 28) | bit(50) |
                (sg ? bit(48) | bit(49) : 0) | field(code & 3, 43) | (code & 4 ? bit(47) : 0) | field(PT, 39) |
                field(0, 3) | 1);
          b.add(p2r_all(dp));
          const bool r = icmp(code, video_ref(a, sa, sg), video_ref(bv, sb, sg), sg);
          b.expect(dp, "VSETP " + std::to_string(code) + " sels " + std::to_string(sa) + std::to_string(sb) +
                           (sg ? " S" : " U"),
                   r ? 1u : 2u);
        }
}

}  // namespace
