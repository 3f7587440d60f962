// Half-precision pair instructions: HADD2, HMUL2, HFMA2, HSETP2 and HSET2.
//
// A register holds two 16-bit floats; the arithmetic runs on float2 values
// unpacked with hx and packed back with hpack (the prelude's helpers).
// emit_half is offered every word no earlier family took and never fails a
// translation: a word that is not one of its forms goes back to the caller.
#include "nvn/shader/maxwell_emit.h"

namespace {

inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }

// T/k: the word's top k bits equal those of T placed at bits 48..63.
inline bool top(uint64_t w, uint32_t t16, unsigned k) { return (w >> (64 - k)) == (t16 >> (16 - k)); }
// The same ignoring bit 56 (an immediate's sign or a modifier).
inline bool top_no56(uint64_t w, uint32_t t16, unsigned k) {
  return top(w & ~(1ull << 56), t16 & ~0x100u, k);
}

// The immediate of the non-32-bit forms: two halves whose low six mantissa
// bits are zero.
mx_text packed_imm(maxwell_ctx *ctx, uint64_t w) {
  const uint32_t v = (mx_bits(w, 56, 1) << 31) | (mx_bits(w, 30, 9) << 22) | (mx_bits(w, 20, 10) << 6);
  return mx_fmt(ctx, "0x%08xu", v);
}
mx_text imm32(maxwell_ctx *ctx, uint64_t w) { return mx_fmt(ctx, "0x%08xu", mx_bits(w, 20, 32)); }
mx_text cbuf_word(maxwell_ctx *ctx, uint64_t w) {
  return cbuf_ref(ctx, mx_bits(w, 34, 5), int64_t(mx_bits(w, 20, 14)) * 4, nullptr);
}

// A half operand: swizzle 0 both halves, 1 the word as one float for both
// lanes, 2 the low half twice, 3 the high half twice.
mx_text hsrc(maxwell_ctx *ctx, const mx_text &text, unsigned swizzle, bool negate, bool absolute) {
  const mx_text h = mx_fmt(ctx, "hx(%s, %uu)", text.s, swizzle & 3);
  return mx_negabs(ctx, h.s, negate, absolute);
}

// Merge 0 writes both halves, 1 the x lane as one 32-bit float, 2 only the
// low half, 3 only the high half.
void hstore(maxwell_ctx *ctx, unsigned d, const mx_text &value, unsigned merge, bool saturate) {
  if (d == 255) return;
  const mx_text v = saturate ? mx_fmt(ctx, "saturate(%s)", value.s) : value;
  const mx_text r = mx_reg(ctx, d);
  sp(&ctx->body, "    %s = hpack(%s, %uu, %s);\n", r.s, v.s, merge & 3, r.s);
}

mx_text reg(maxwell_ctx *ctx, uint64_t w, unsigned lo) { return mx_reg(ctx, mx_bits(w, lo, 8)); }

// Forms 1 to 4: HADD2 and HMUL2 in their register, constant, immediate and
// 32-bit immediate forms.
struct addmul_form {
  bool mul;
  mx_text a, b;
  unsigned merge;
  bool sat;
};

bool decode_addmul(maxwell_ctx *ctx, uint64_t w, addmul_form *f) {
  const unsigned a_swz = mx_bits(w, 47, 2);
  if (top(w, 0x5D10, 13) || top(w, 0x5D08, 13)) {
    f->mul = top(w, 0x5D08, 13);
    // HMUL2's register form keeps A's negation in bit 31, where HADD2 keeps
    // B's.
    const bool a_neg = f->mul ? bit(w, 31) : bit(w, 43);
    f->a = hsrc(ctx, reg(ctx, w, 8), a_swz, a_neg, bit(w, 44));
    f->b = hsrc(ctx, reg(ctx, w, 20), mx_bits(w, 28, 2), !f->mul && bit(w, 31), bit(w, 30));
    f->merge = mx_bits(w, 49, 2);
    f->sat = bit(w, 32);
    return true;
  }
  const bool mul_imm = top_no56(w, 0x7800, 9), mul_cb = top_no56(w, 0x7880, 9);
  const bool add_imm = top_no56(w, 0x7A00, 9), add_cb = top_no56(w, 0x7A80, 9);
  if (mul_imm || mul_cb || add_imm || add_cb) {
    f->mul = mul_imm || mul_cb;
    f->a = hsrc(ctx, reg(ctx, w, 8), a_swz, bit(w, 43), bit(w, 44));
    if (mul_cb || add_cb)
      // The constant is one float for both lanes, whatever the swizzle bits.
      f->b = hsrc(ctx, cbuf_word(ctx, w), 1, add_cb && bit(w, 56), bit(w, 54));
    else
      f->b = hsrc(ctx, packed_imm(ctx, w), 0, false, false);
    f->merge = mx_bits(w, 49, 2);
    f->sat = bit(w, 52);
    return true;
  }
  if (top(w, 0x2A00, 7) || top(w, 0x2C00, 7)) {
    f->mul = top(w, 0x2A00, 7);
    f->a = hsrc(ctx, reg(ctx, w, 8), mx_bits(w, 53, 2), !f->mul && bit(w, 56), false);
    f->b = hsrc(ctx, imm32(ctx, w), 0, false, false);
    f->merge = 0;
    f->sat = bit(w, 52);
    return true;
  }
  return false;
}

bool is_addmul(uint64_t w) {
  return top(w, 0x5D10, 13) || top(w, 0x5D08, 13) || top_no56(w, 0x7800, 9) || top_no56(w, 0x7880, 9) ||
         top_no56(w, 0x7A00, 9) || top_no56(w, 0x7A80, 9) || top(w, 0x2A00, 7) || top(w, 0x2C00, 7);
}

// Forms 5 to 7: HFMA2. A never takes a negation or absolute value, and B and
// C never take the absolute value.
enum fma_kind { FMA_NONE, FMA_RR, FMA_CR, FMA_RC, FMA_IMM, FMA_32I };

fma_kind fma_of(uint64_t w) {
  if (top(w, 0x5D00, 13)) return FMA_RR;
  const unsigned top5 = unsigned(w >> 59);
  if (top5 == 0x0C && bit(w, 55)) return FMA_RC;
  if (top5 == 0x0E) return bit(w, 55) ? FMA_CR : FMA_IMM;
  if (top(w, 0x2800, 7)) return FMA_32I;
  return FMA_NONE;
}

void emit_hfma2(maxwell_ctx *ctx, uint64_t w, fma_kind k) {
  const unsigned d = mx_bits(w, 0, 8);
  if (d == 255) return;
  // In the 32-bit immediate form bits 47..48 belong to the immediate; A's
  // swizzle sits in bits 53..54 there, as in the other 32-bit forms.
  const mx_text a = hsrc(ctx, reg(ctx, w, 8), mx_bits(w, k == FMA_32I ? 53 : 47, 2), false, false);
  mx_text b, c;
  unsigned merge = mx_bits(w, 49, 2);
  bool sat = bit(w, 52);
  switch (k) {
    case FMA_RR:
      b = hsrc(ctx, reg(ctx, w, 20), mx_bits(w, 28, 2), bit(w, 31), false);
      c = hsrc(ctx, reg(ctx, w, 39), mx_bits(w, 35, 2), bit(w, 30), false);
      sat = bit(w, 32);
      break;
    case FMA_CR:
      b = hsrc(ctx, cbuf_word(ctx, w), 1, bit(w, 56), false);
      c = hsrc(ctx, reg(ctx, w, 39), mx_bits(w, 53, 2), bit(w, 51), false);
      break;
    case FMA_RC:
      b = hsrc(ctx, reg(ctx, w, 39), mx_bits(w, 53, 2), bit(w, 56), false);
      c = hsrc(ctx, cbuf_word(ctx, w), 1, bit(w, 51), false);
      break;
    case FMA_IMM:
      b = hsrc(ctx, packed_imm(ctx, w), 0, false, false);
      c = hsrc(ctx, reg(ctx, w, 39), mx_bits(w, 53, 2), bit(w, 51), false);
      break;
    default:
      // C is register D. Bit 51 is the immediate's top bit here, so C's
      // negation is the first bit above the immediate.
      b = hsrc(ctx, imm32(ctx, w), 0, false, false);
      c = hsrc(ctx, reg(ctx, w, 0), 0, bit(w, 52), false);
      merge = 0;
      sat = false;
      break;
  }
  hstore(ctx, d, mx_fmt(ctx, "fma(%s, %s, %s)", a.s, b.s, c.s), merge, sat);
}

// Form 8: HSETP2 and HSET2. The register forms keep the comparison in bits
// 35..38 and the joined flag in bit 49; the constant and immediate forms,
// whose B fills bits 20..38, keep them in bits 49..52 and 53. A constant B
// is one float for both lanes (negation bit 56, absolute value bit 54), an
// immediate B two halves.
void emit_hcompare(maxwell_ctx *ctx, uint64_t w, bool to_predicate) {
  const bool reg_form = top(w, 0x5D20, 13) || top(w, 0x5D18, 13);
  const bool cb_form = !reg_form && bit(w, 55);
  const mx_text a = hsrc(ctx, reg(ctx, w, 8), mx_bits(w, 47, 2), bit(w, 43), bit(w, 44));
  const mx_text b = reg_form ? hsrc(ctx, reg(ctx, w, 20), mx_bits(w, 28, 2), bit(w, 31), bit(w, 30))
                    : cb_form ? hsrc(ctx, cbuf_word(ctx, w), 1, bit(w, 56), bit(w, 54))
                              : hsrc(ctx, packed_imm(ctx, w), 0, false, false);
  const mx_text pp = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
  const unsigned code = reg_form ? mx_bits(w, 35, 4) : mx_bits(w, 49, 4);
  const bool joined = reg_form ? bit(w, 49) : bit(w, 53);
  const char *op = mx_combine(mx_bits(w, 45, 2));
  sp(&ctx->body, "    { float2 hx_ = %s, hy_ = %s; bool pp = %s;\n", a.s, b.s, pp.s);
  sp(&ctx->body, "      bool l = %s, h = %s;\n", fcmp_expr(ctx, code, "hx_.x", "hy_.x").s,
     fcmp_expr(ctx, code, "hx_.y", "hy_.y").s);
  if (to_predicate) {
    const unsigned p0 = mx_bits(w, 3, 3), p1 = mx_bits(w, 0, 3);
    if (joined) sp(&ctx->body, "      l = (l %s pp) && (h %s pp); h = !l;\n", op, op);
    if (p0 != 7) sp(&ctx->body, joined ? "      %s = l;\n" : "      %s = l %s pp;\n", mx_pred(ctx, p0, false).s, op);
    if (p1 != 7) sp(&ctx->body, joined ? "      %s = h;\n" : "      %s = h %s pp;\n", mx_pred(ctx, p1, false).s, op);
  } else {
    const unsigned d = mx_bits(w, 0, 8);
    if (d != 255) {
      sp(&ctx->body, "      l = l %s pp; h = h %s pp;\n", op, op);
      // With bit 49 each true lane is the half 1.0, else all ones.
      sp(&ctx->body,
         joined ? "      %s = (l ? 0x3c00u : 0u) | (h ? 0x3c000000u : 0u);\n"
                : "      %s = (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u);\n",
         mx_reg(ctx, d).s);
    }
  }
  sp(&ctx->body, "    }\n");
}

}  // namespace

bool emit_half(maxwell_ctx *ctx, uint64_t w) {
  if (is_addmul(w)) {
    const unsigned d = mx_bits(w, 0, 8);
    if (d == 255) return true;  // nothing to store, nothing to emit
    addmul_form f;
    decode_addmul(ctx, w, &f);
    hstore(ctx, d, mx_fmt(ctx, f.mul ? "(%s * %s)" : "(%s + %s)", f.a.s, f.b.s), f.merge, f.sat);
    return true;
  }
  const fma_kind k = fma_of(w);
  if (k != FMA_NONE) {
    emit_hfma2(ctx, w, k);
    return true;
  }
  if (top(w, 0x5D20, 13) || top(w, 0x5D18, 13)) {
    emit_hcompare(ctx, w, top(w, 0x5D20, 13));
    return true;
  }
  // HSETP2 0x7E00 / 0x7E80 and HSET2 0x7C00 / 0x7C80 (immediate and
  // constant); bit 56 is the constant's negation or the immediate's sign.
  if (top_no56(w, 0x7E00, 9) || top_no56(w, 0x7E80, 9) || top_no56(w, 0x7C00, 9) || top_no56(w, 0x7C80, 9)) {
    emit_hcompare(ctx, w, top_no56(w, 0x7E00, 9) || top_no56(w, 0x7E80, 9));
    return true;
  }
  return false;
}
