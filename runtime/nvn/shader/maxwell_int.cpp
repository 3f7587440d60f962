// Integer, bit-field, predicate and video instructions: moves and selects,
// additions and address arithmetic, multiplication (IMUL and the 16-bit
// XMAD), minimum, maximum and comparisons, shifts, logic and bit fields,
// predicate and condition-code transfers, VMAD and VSETP.
//
// Registers are uint; signed forms cast with int(...). The carry flag cc
// holds the carry in bit 0, ccz and ccs the zero and sign flags; every form
// that reads or writes them marks them used so the frame declares them.
#include "nvn/shader/maxwell_emit.h"

namespace {

inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }

mx_text reg_a(maxwell_ctx *ctx, uint64_t w) { return mx_reg(ctx, mx_bits(w, 8, 8)); }
mx_text reg_c(maxwell_ctx *ctx, uint64_t w) { return mx_reg(ctx, mx_bits(w, 39, 8)); }
mx_text int_b(maxwell_ctx *ctx, uint64_t w) { return operand_b(ctx, w, false); }
// The constant-buffer word of the constant forms: buffer bits 34..38, byte
// offset bits 20..33 times 4.
mx_text cbuf_word(maxwell_ctx *ctx, uint64_t w) {
  return cbuf_ref(ctx, mx_bits(w, 34, 5), int64_t(mx_bits(w, 20, 14)) * 4, nullptr);
}

// B and C; the register-constant forms (top byte 0x53) take B from register
// C's field and C from the constant-buffer word.
void operands_bc(maxwell_ctx *ctx, uint64_t w, mx_text *b, mx_text *c) {
  if ((w >> 56) == 0x53) {
    *b = reg_c(ctx, w);
    *c = cbuf_word(ctx, w);
  } else {
    *b = int_b(ctx, w);
    *c = reg_c(ctx, w);
  }
}

unsigned reg_d(uint64_t w) { return mx_bits(w, 0, 8); }
void assign_d(maxwell_ctx *ctx, uint64_t w, const mx_text &value) { mx_assign(ctx, reg_d(w), value.s); }
// "      r%d = %s;\n" inside a block, unless D is RZ.
void block_assign(maxwell_ctx *ctx, uint64_t w, const char *value) {
  const unsigned d = reg_d(w);
  if (d == 255) return;
  sp(&ctx->body, "      %s = %s;\n", mx_reg(ctx, d).s, value);
}

mx_text bool_word(maxwell_ctx *ctx, const char *cond, bool as_float) {
  return mx_fmt(ctx, as_float ? "(%s ? 0x3f800000u : 0u)" : "(%s ? 0xFFFFFFFFu : 0u)", cond);
}

// IADD. Without CC the value is A + B (+ cc with X), each operand negated by
// its bit. In the X forms a negated operand enters as its complement, and the
// CC forms take the carry from the full 33-bit sum in which a negated operand
// without X is its complement plus one: that is how a multi-word subtraction
// (IADD.CC with -B, then IADD.X with -B) borrows from word to word.
void emit_iadd(maxwell_ctx *ctx, uint64_t w) {
  const bool x = bit(w, 43), cc = bit(w, 47), neg_a = bit(w, 49), neg_b = bit(w, 48);
  if (x || cc) ctx->carry = 1;
  const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
  if (!cc) {
    const char *na = neg_a ? (x ? "~" : "-") : "", *nb = neg_b ? (x ? "~" : "-") : "";
    assign_d(ctx, w, mx_fmt(ctx, "(%s%s + %s%s%s)", na, a.s, nb, b.s, x ? " + cc" : ""));
    return;
  }
  const char *extra = x ? "ulong(cc)" : neg_a && neg_b ? "2ul" : neg_a || neg_b ? "1ul" : "0ul";
  sp(&ctx->body,
     "    { uint s = %s%s; uint t2 = %s%s; ulong sum = ulong(s) + ulong(t2) + %s; uint res = uint(sum); cc = "
     "uint(sum >> 32) & 1u;\n",
     neg_a ? "~" : "", a.s, neg_b ? "~" : "", b.s, extra);
  // The zero and sign flags of the result, which a following ISETP.X or a
  // condition-code test reads (the low half of a 64-bit comparison).
  if (!x) sp(&ctx->body, "      ccz = res == 0u; ccs = int(res) < 0;\n");
  block_assign(ctx, w, "res");
  sp(&ctx->body, "    }\n");
}

// The comparison of ISETP.X: the high words of a 64-bit comparison whose low
// words an IADD.CC subtracted before (carry: no borrow; ccz: the low
// difference is zero). d is the high difference less the borrow; the whole
// difference is d * 2^32 plus the unsigned low difference.
mx_text wide_compare(maxwell_ctx *ctx, unsigned code, const char *a, const char *b, bool is_signed) {
  ctx->carry = 1;
  code &= 7;
  if (code == 0) return mx_fmt(ctx, "false");
  if (code == 7) return mx_fmt(ctx, "true");
  const mx_text d = is_signed ? mx_fmt(ctx, "(long(int(%s)) - long(int(%s)) - long(1u - (cc & 1u)))", a, b)
                              : mx_fmt(ctx, "(long(%s) - long(%s) - long(1u - (cc & 1u)))", a, b);
  static const char *const kForms[8] = {nullptr,
                                        "(%s < 0l)",
                                        "(%s == 0l && ccz)",
                                        "(%s < 0l || (%s == 0l && ccz))",
                                        "(%s > 0l || (%s == 0l && !ccz))",
                                        "!(%s == 0l && ccz)",
                                        "(%s >= 0l)",
                                        nullptr};
  return mx_fmt(ctx, kForms[code], d.s, d.s);
}

// The high word of the 64-bit product, each factor signed or not: both
// widened to 64 bits (the low 64 bits of the product do not depend on how
// the widened values are read).
mx_text mul_high(maxwell_ctx *ctx, const char *a, const char *b, bool a_signed, bool b_signed) {
  if (a_signed == b_signed)
    return mx_fmt(ctx, a_signed ? "uint(mulhi(int(%s), int(%s)))" : "mulhi(%s, %s)", a, b);
  const mx_text wa = a_signed ? mx_fmt(ctx, "ulong(long(int(%s)))", a) : mx_fmt(ctx, "ulong(%s)", a);
  const mx_text wb = b_signed ? mx_fmt(ctx, "ulong(long(int(%s)))", b) : mx_fmt(ctx, "ulong(%s)", b);
  return mx_fmt(ctx, "uint((%s * %s) >> 32)", wa.s, wb.s);
}

void emit_iadd32i(maxwell_ctx *ctx, uint64_t w) {
  const bool cc = bit(w, 52), x = bit(w, 53);
  if (cc || x) ctx->carry = 1;
  const mx_text a = reg_a(ctx, w);
  sp(&ctx->body, "    { ulong sum = ulong(%s%s) + ulong(0x%08xu)%s;%s\n", bit(w, 56) ? "-" : "", a.s, mx_bits(w, 20, 32),
     x ? " + ulong(cc)" : "", cc ? " cc = uint(sum >> 32) & 1u;" : "");
  block_assign(ctx, w, "uint(sum)");
  sp(&ctx->body, "    }\n");
}

// An IADD3 operand of the register form, its half selected by a two-bit
// field: 1 the low half, 2 the high half, zero-extended; otherwise whole.
mx_text iadd3_half(maxwell_ctx *ctx, const mx_text &v, unsigned half) {
  if (half == 1) return mx_fmt(ctx, "(%s & 0xFFFFu)", v.s);
  if (half == 2) return mx_fmt(ctx, "(%s >> 16)", v.s);
  return v;
}

void emit_iadd3(maxwell_ctx *ctx, uint64_t w) {
  mx_text a = reg_a(ctx, w), b = int_b(ctx, w), c = reg_c(ctx, w);
  // The register form selects halves (A bits 35..36, B 33..34, C 31..32) and
  // shifts the sum of A and B by 16 before C is added (bits 37..38: 1 right,
  // 2 left); in the other forms these bits belong to the immediate or the
  // constant-buffer operand.
  unsigned shift = 0;
  if ((w >> 60) == 5) {
    a = iadd3_half(ctx, a, mx_bits(w, 35, 2));
    b = iadd3_half(ctx, b, mx_bits(w, 33, 2));
    c = iadd3_half(ctx, c, mx_bits(w, 31, 2));
    shift = mx_bits(w, 37, 2);
    if (shift == 3) shift = 0;
  }
  const char *na = bit(w, 51) ? "-" : "", *nb = bit(w, 50) ? "-" : "", *nc = bit(w, 49) ? "-" : "";
  const bool cc = bit(w, 47), x = bit(w, 48);
  if (!cc && !x) {
    if (shift)
      assign_d(ctx, w, mx_fmt(ctx, "(((%s%s + %s%s) %s 16u) + %s%s)", na, a.s, nb, b.s, shift == 1 ? ">>" : "<<", nc, c.s));
    else
      assign_d(ctx, w, mx_fmt(ctx, "(%s%s + %s%s + %s%s)", na, a.s, nb, b.s, nc, c.s));
    return;
  }
  ctx->carry = 1;
  if (shift) {
    sp(&ctx->body, "    { ulong sum = ulong((uint(%s%s) + uint(%s%s)%s) %s 16u) + ulong(%s%s);\n", na, a.s, nb, b.s,
       x ? " + cc" : "", shift == 1 ? ">>" : "<<", nc, c.s);
  } else {
    sp(&ctx->body, "    { ulong sum = ulong(%s%s) + ulong(%s%s) + ulong(%s%s)%s;\n", na, a.s, nb, b.s, nc, c.s,
       x ? " + ulong(cc)" : "");
  }
  if (cc) sp(&ctx->body, "      cc = uint(sum >> 32) & 1u;\n");
  block_assign(ctx, w, "uint(sum)");
  sp(&ctx->body, "    }\n");
}

void emit_iscadd(maxwell_ctx *ctx, uint64_t w) {
  const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
  const char *na = bit(w, 49) ? "-" : "", *nb = bit(w, 48) ? "-" : "";
  const unsigned shift = mx_bits(w, 39, 5);
  if (!bit(w, 47)) {
    assign_d(ctx, w, mx_fmt(ctx, "((%s%s << %uu) + %s%s)", na, a.s, shift, nb, b.s));
    return;
  }
  ctx->carry = 1;
  sp(&ctx->body, "    { uint s = %s%s << %uu; uint t2 = %s%s; uint res = s + t2; cc = (res < s) ? 1u : 0u;\n", na, a.s,
     shift, nb, b.s);
  block_assign(ctx, w, "res");
  sp(&ctx->body, "    }\n");
}

void emit_lea(maxwell_ctx *ctx, uint64_t w, uint32_t pc) {
  // Only the low form: no X, no CC and no predicate result (PT).
  if (mx_bits(w, 46, 5) != 0x1C) {
    fail(ctx, "LEA.X/.CC/predicate %016llx at %#x", static_cast<unsigned long long>(w), pc);
    return;
  }
  const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
  assign_d(ctx, w, mx_fmt(ctx, "(%s + (%s%s << %uu))", b.s, bit(w, 45) ? "-" : "", a.s, mx_bits(w, 39, 5)));
}

// XMAD: a 16 x 16-bit multiply-add. The four forms place B, C and the
// modifier bits differently.
void emit_xmad(maxwell_ctx *ctx, uint64_t w) {
  const uint32_t top16 = uint32_t(w >> 48);
  mx_text b, c;
  bool b_high = false, psl = false, mrg = false, x;
  unsigned mode;
  if ((top16 >> 6) == (0x5B00 >> 6)) {  // register
    b = mx_reg(ctx, mx_bits(w, 20, 8));
    c = reg_c(ctx, w);
    b_high = bit(w, 35), psl = bit(w, 36), mrg = bit(w, 37), x = bit(w, 38);
    mode = mx_bits(w, 50, 3);
  } else if ((top16 & 0xFEC0) == 0x3600) {  // immediate
    b = mx_fmt(ctx, "0x%xu", mx_bits(w, 20, 16));
    c = reg_c(ctx, w);
    psl = bit(w, 36), mrg = bit(w, 37), x = bit(w, 38);
    mode = mx_bits(w, 50, 3);
  } else if ((top16 >> 7) == (0x5100 >> 7)) {  // register-constant
    b = reg_c(ctx, w);
    c = cbuf_word(ctx, w);
    b_high = bit(w, 52), x = bit(w, 54);
    mode = mx_bits(w, 50, 2);
  } else {  // constant-register
    b = cbuf_word(ctx, w);
    c = reg_c(ctx, w);
    b_high = bit(w, 52), psl = bit(w, 55), x = bit(w, 54);
    mode = mx_bits(w, 50, 2);
  }
  const bool cc = bit(w, 47);
  if (cc || x) ctx->carry = 1;
  const mx_text a = reg_a(ctx, w);
  sp(&ctx->body, "    { uint xa = (%s >> %d) & 0xFFFFu; uint xb = (%s >> %d) & 0xFFFFu; uint xbu = %s;\n", a.s,
     16 * int(bit(w, 53)), b.s, 16 * int(b_high), b.s);
  if (bit(w, 48)) sp(&ctx->body, "      xa = uint(int(short(xa)));\n");
  if (bit(w, 49)) sp(&ctx->body, "      xb = uint(int(short(xb)));\n");
  sp(&ctx->body, "      uint prod = xa * xb;%s\n", psl ? " prod <<= 16;" : "");
  switch (mode) {
    case 1: sp(&ctx->body, "      uint cc_ = %s & 0xFFFFu;\n", c.s); break;
    case 2: sp(&ctx->body, "      uint cc_ = %s >> 16;\n", c.s); break;
    case 3: sp(&ctx->body, "      uint cc_ = %s - (((xa >> 31) << 16) + ((xb >> 31) << 16));\n", c.s); break;
    case 4: sp(&ctx->body, "      uint cc_ = %s + (xbu << 16);\n", c.s); break;
    default: sp(&ctx->body, "      uint cc_ = %s;\n", c.s); break;
  }
  sp(&ctx->body, x ? "      uint res = prod + cc_ + (cc & 1u);\n" : "      uint res = prod + cc_;\n");
  // With the carry added too, a sum equal to prod carried exactly when C
  // was all ones.
  if (cc)
    sp(&ctx->body, x ? "      cc = (res < prod || (res == prod && cc_ != 0u)) ? 1u : 0u;\n"
                     : "      cc = (res < prod) ? 1u : 0u;\n");
  if (mrg) sp(&ctx->body, "      res = (res & 0xFFFFu) | (xbu << 16);\n");
  block_assign(ctx, w, "res");
  sp(&ctx->body, "    }\n");
}

void emit_shf(maxwell_ctx *ctx, uint64_t w) {
  if (mx_bits(w, 47, 3) != 0) {
    fail(ctx, "shf cc/x/hi");
    return;
  }
  const unsigned top8 = unsigned(w >> 56);
  const bool left = top8 == 0x5B || (top8 & 0xFE) == 0x36;
  const bool imm = (top8 >> 4) == 3;
  const mx_text s = imm ? mx_fmt(ctx, "%uu", mx_bits(w, 20, 6)) : mx_reg(ctx, mx_bits(w, 20, 8));
  const bool wide = bit(w, 38);
  const unsigned l = wide ? 64 : 32;
  const mx_text a = reg_a(ctx, w), c = reg_c(ctx, w);
  if (bit(w, 50))
    sp(&ctx->body, "    { uint s = %s & %uu; ulong v = (ulong(%s) << 32) | ulong(%s);\n", s.s, l - 1, c.s, a.s);
  else
    sp(&ctx->body, "    { uint s = min(%s, %uu); ulong v = (ulong(%s) << 32) | ulong(%s);\n", s.s, l, c.s, a.s);
  mx_text v;
  if (!left && wide) {
    const bool sgn = mx_bits(w, 37, 2) == 3;
    v = mx_fmt(ctx, "s >= 64u ? %s : uint(%s >> s)", sgn ? "uint(int(v >> 32) >> 31)" : "0u", sgn ? "long(v)" : "v");
  } else if (!left) {
    v = mx_fmt(ctx, "uint(v >> s)");
  } else if (wide) {
    v = mx_fmt(ctx, "s >= 64u ? 0u : uint((v << s) >> 32)");
  } else {
    v = mx_fmt(ctx, "uint((v << s) >> 32)");
  }
  block_assign(ctx, w, v.s);
  sp(&ctx->body, "    }\n");
}

const char *lop_op(unsigned op) {
  static const char *const ops[3] = {"&", "|", "^"};
  return ops[op];
}

void emit_lop(maxwell_ctx *ctx, uint64_t w) {
  mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
  if (bit(w, 39)) a = mx_fmt(ctx, "(~%s)", a.s);
  if (bit(w, 40)) b = mx_fmt(ctx, "(~%s)", b.s);
  const unsigned op = mx_bits(w, 41, 2);
  const mx_text v = op == 3 ? b : mx_fmt(ctx, "(%s %s %s)", a.s, lop_op(op), b.s);
  const unsigned p = mx_bits(w, 48, 3);
  if (p == 7) {
    assign_d(ctx, w, v);
    return;
  }
  static const char *const modes[4] = {"false", "true", "(res == 0u)", "(res != 0u)"};
  sp(&ctx->body, "    { uint res = %s;\n", v.s);
  block_assign(ctx, w, "res");
  sp(&ctx->body, "      %s = %s; }\n", mx_pred(ctx, p, false).s, modes[mx_bits(w, 44, 2)]);
}

void emit_lop32i(maxwell_ctx *ctx, uint64_t w) {
  mx_text a = reg_a(ctx, w);
  if (bit(w, 55)) a = mx_fmt(ctx, "(~%s)", a.s);
  const uint32_t imm = mx_bits(w, 20, 32);
  const mx_text b = mx_fmt(ctx, bit(w, 56) ? "(~0x%08xu)" : "0x%08xu", imm);
  const unsigned op = mx_bits(w, 53, 2);
  assign_d(ctx, w, op == 3 ? b : mx_fmt(ctx, "(%s %s %s)", a.s, lop_op(op), b.s));
}

void emit_lop3(maxwell_ctx *ctx, uint64_t w) {
  mx_text b;
  unsigned table;
  if ((w >> 51) == (0x5BE0 >> 3)) {
    b = mx_reg(ctx, mx_bits(w, 20, 8));
    table = mx_bits(w, 28, 8);
  } else if ((w >> 57) == (0x0200 >> 9)) {
    b = cbuf_word(ctx, w);
    table = mx_bits(w, 48, 8);
  } else {
    b = int_b(ctx, w);
    table = mx_bits(w, 48, 8);
  }
  const mx_text a = reg_a(ctx, w), c = reg_c(ctx, w);
  if (table == 0) {
    assign_d(ctx, w, mx_fmt(ctx, "(0u)"));
    return;
  }
  // One minterm per set table bit: bit 2 of its index is A, bit 1 B, bit 0 C.
  mx_text terms = mx_fmt(ctx, "%s", "");
  for (unsigned v = 0; v < 8; v++) {
    if (!((table >> v) & 1)) continue;
    terms = mx_fmt(ctx, "%s%s(%s%s & %s%s & %s%s)", terms.s, terms.s[0] ? " | " : "", (v & 4) ? "" : "~", a.s,
                   (v & 2) ? "" : "~", b.s, (v & 1) ? "" : "~", c.s);
  }
  assign_d(ctx, w, mx_fmt(ctx, "(%s)", terms.s));
}

void emit_bfi(maxwell_ctx *ctx, uint64_t w) {
  // Every form takes C from register C's field; the register-constant form
  // reads B from the constant buffer like the constant form.
  const mx_text b = (w >> 56) == 0x53 ? cbuf_word(ctx, w) : int_b(ctx, w);
  const mx_text a = reg_a(ctx, w), c = reg_c(ctx, w);
  assign_d(ctx, w, mx_fmt(ctx, "bfi(%s, %s, %s)", a.s, b.s, c.s));
}

void emit_psetp(maxwell_ctx *ctx, uint64_t w) {
  const mx_text pa = mx_pred(ctx, mx_bits(w, 12, 3), bit(w, 15));
  const mx_text pb = mx_pred(ctx, mx_bits(w, 29, 3), bit(w, 32));
  const mx_text pp = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
  sp(&ctx->body, "    { bool v = (%s %s %s); bool pp = %s;\n", pa.s, mx_combine(mx_bits(w, 24, 2)), pb.s, pp.s);
  const unsigned p = mx_bits(w, 3, 3), q = mx_bits(w, 0, 3);
  const char *op = mx_combine(mx_bits(w, 45, 2));
  if (p != 7) sp(&ctx->body, "      %s = v %s pp;\n", mx_pred(ctx, p, false).s, op);
  if (q != 7) sp(&ctx->body, "      %s = !v %s pp;\n", mx_pred(ctx, q, false).s, op);
  sp(&ctx->body, "    }\n");
}

void emit_pset(maxwell_ctx *ctx, uint64_t w) {
  const mx_text pa = mx_pred(ctx, mx_bits(w, 12, 3), bit(w, 15));
  const mx_text pb = mx_pred(ctx, mx_bits(w, 29, 3), bit(w, 32));
  const mx_text pp = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
  const mx_text t = mx_fmt(ctx, "(((%s %s %s)) %s %s)", pa.s, mx_combine(mx_bits(w, 24, 2)), pb.s,
                           mx_combine(mx_bits(w, 45, 2)), pp.s);
  assign_d(ctx, w, bool_word(ctx, t.s, bit(w, 44)));
}

void emit_csetp(maxwell_ctx *ctx, uint64_t w) {
  const unsigned test = mx_bits(w, 8, 5);
  const char *cmp = mx_cc_test(test);
  if (!cmp) {
    fail(ctx, "csetp test %d", int(test));
    cmp = "false";
  }
  ctx->carry = 1;
  mx_pred_pair(ctx, w, cmp);
}

void emit_p2r(maxwell_ctx *ctx, uint64_t w) {
  const unsigned shift = 8 * mx_bits(w, 41, 2);
  const mx_text b = int_b(ctx, w);
  if (bit(w, 40)) {
    ctx->carry = 1;
    sp(&ctx->body, "    { uint pr = (ccz ? 1u : 0u) | (ccs ? 2u : 0u) | ((cc & 1u) << 2);\n");
    sp(&ctx->body, "      uint m = (%s & 0xFu) << %uu;\n", b.s, shift);
  } else {
    sp(&ctx->body, "    { uint pr = 0u;\n");
    for (unsigned k = 0; k < 7; k++) sp(&ctx->body, "      pr |= (%s ? 1u : 0u) << %uu;\n", mx_pred(ctx, k, false).s, k);
    sp(&ctx->body, "      uint m = (%s & 0x7Fu) << %uu;\n", b.s, shift);
  }
  const mx_text a = reg_a(ctx, w);
  block_assign(ctx, w, mx_fmt(ctx, "(%s & ~m) | ((pr << %uu) & m)", a.s, shift).s);
  sp(&ctx->body, "    }\n");
}

void emit_r2p(maxwell_ctx *ctx, uint64_t w) {
  if (bit(w, 40)) {
    fail(ctx, "r2p cc");
    return;
  }
  const unsigned shift = 8 * mx_bits(w, 41, 2);
  const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
  for (unsigned k = 0; k < 7; k++)
    sp(&ctx->body, "    if (((%s >> %uu) & 1u) != 0u) %s = ((%s >> %uu) & 1u) != 0u;\n", b.s, k,
       mx_pred(ctx, k, false).s, a.s, shift + k);
}

// A video operand: a byte or half of a register picked by a three-bit field
// (values 0..3 bytes, 4..5 halves, 6..7 the whole register), sign-extended
// when its signed bit is set.
mx_text video_part(maxwell_ctx *ctx, const mx_text &r, unsigned fmt, unsigned sel, bool sgn) {
  if (fmt == 3) return r;
  const unsigned len = fmt == 2 ? 16 : 8;
  return mx_fmt(ctx, "%s(%s, 0x%xu)", sgn ? "bfe_s" : "bfe_u", r.s, sel * len + (len << 8));
}

mx_text video_a(maxwell_ctx *ctx, uint64_t w) {
  return video_part(ctx, reg_a(ctx, w), mx_bits(w, 37, 2), mx_bits(w, 36, 2), bit(w, 48));
}

mx_text video_b(maxwell_ctx *ctx, uint64_t w) {
  if (bit(w, 50))
    return video_part(ctx, mx_reg(ctx, mx_bits(w, 20, 8)), mx_bits(w, 29, 2), mx_bits(w, 28, 2), bit(w, 49));
  uint32_t imm = mx_bits(w, 20, 16);
  if (bit(w, 49) && bit(w, 35)) imm |= 0xFFFF0000u;
  return mx_fmt(ctx, "0x%08xu", imm);
}

// VMAD: A * B + C of the selected parts, then (bits 51..52) shifted right
// by 7 or 15 and (bit 55) saturated to the result's range, which is signed
// when either source is (C is then read as signed too). The shift and the
// clamp act on the exact product and sum, so those forms work in 64 bits;
// a signed value shifts arithmetically. With CC (bit 47) the zero and sign
// flags follow the result. Bits 53..54 must be zero, and so must the
// unused shift value 3.
void emit_vmad(maxwell_ctx *ctx, uint64_t w) {
  const unsigned shift = mx_bits(w, 51, 2);
  if (mx_bits(w, 53, 2) != 0 || shift == 3) {
    fail(ctx, "VMAD form %016llx", static_cast<unsigned long long>(w));
    return;
  }
  const mx_text a = video_a(ctx, w), b = video_b(ctx, w), c = reg_c(ctx, w);
  const bool sat = bit(w, 55), sa = bit(w, 48), sb = bit(w, 49), sgn = sa || sb;
  mx_text v;
  if (!sat && !shift) {
    v = mx_fmt(ctx, "(%s * %s + %s)", a.s, b.s, c.s);
  } else {
    mx_text sum = sgn ? mx_fmt(ctx, "(long(%s(%s)) * long(%s(%s)) + long(int(%s)))", sa ? "int" : "", a.s,
                               sb ? "int" : "", b.s, c.s)
                      : mx_fmt(ctx, "(ulong(%s) * ulong(%s) + ulong(%s))", a.s, b.s, c.s);
    if (shift) sum = mx_fmt(ctx, "(%s >> %u)", sum.s, shift == 1 ? 7u : 15u);
    if (!sat)
      v = mx_fmt(ctx, "uint(%s(%s) & 0xFFFFFFFFul)", sgn ? "ulong" : "", sum.s);
    else if (sgn)
      v = mx_fmt(ctx, "uint(int(clamp(%s, -2147483648l, 2147483647l)))", sum.s);
    else
      v = mx_fmt(ctx, "uint(min(%s, 0xFFFFFFFFul))", sum.s);
  }
  if (!bit(w, 47)) {
    assign_d(ctx, w, v);
    return;
  }
  // The flags come from the value, taken before D (which may be a source)
  // is written.
  ctx->carry = 1;
  sp(&ctx->body, "    { uint vm = %s;\n", v.s);
  mx_assign(ctx, reg_d(w), "vm");
  sp(&ctx->body, "      ccz = vm == 0u; ccs = int(vm) < 0;\n    }\n");
}

void emit_vsetp(maxwell_ctx *ctx, uint64_t w) {
  const mx_text a = video_a(ctx, w), b = video_b(ctx, w);
  const unsigned code = 4 * unsigned(bit(w, 47)) + mx_bits(w, 43, 2);
  mx_pred_pair(ctx, w, icmp_expr(ctx, code, a.s, b.s, mx_bits(w, 48, 2) != 0).s);
}

}  // namespace

void maxwell_emit_int(maxwell_ctx *ctx, mx_op op, uint64_t w, uint32_t pc) {
  switch (op) {
    case MX_MOV:
      assign_d(ctx, w, int_b(ctx, w));
      return;
    case MX_MOV32I:
      assign_d(ctx, w, mx_fmt(ctx, "0x%08xu", mx_bits(w, 20, 32)));
      return;
    case MX_SEL: {
      const mx_text p = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx, "(%s ? %s : %s)", p.s, a.s, b.s));
      return;
    }
    case MX_IADD:
      emit_iadd(ctx, w);
      return;
    case MX_IADD32I:
      emit_iadd32i(ctx, w);
      return;
    case MX_IADD3:
      emit_iadd3(ctx, w);
      return;
    case MX_ISCADD:
      emit_iscadd(ctx, w);
      return;
    case MX_ISCADD32I: {
      const mx_text a = reg_a(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx, "((%s << %uu) + 0x%08xu)", a.s, mx_bits(w, 53, 5), mx_bits(w, 20, 32)));
      return;
    }
    case MX_LEA:
      emit_lea(ctx, w, pc);
      return;
    case MX_IMUL: {
      // .HI bit 39; A signed bit 40, B signed bit 41.
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      if (!bit(w, 39))
        assign_d(ctx, w, mx_fmt(ctx, "(%s * %s)", a.s, b.s));
      else
        assign_d(ctx, w, mul_high(ctx, a.s, b.s, bit(w, 40), bit(w, 41)));
      return;
    }
    case MX_IMUL32I: {
      // .HI bit 53; A signed bit 54, the immediate signed bit 55.
      const mx_text a = reg_a(ctx, w), b = mx_fmt(ctx, "0x%08xu", mx_bits(w, 20, 32));
      if (!bit(w, 53))
        assign_d(ctx, w, mx_fmt(ctx, "(%s * %s)", a.s, b.s));
      else
        assign_d(ctx, w, mul_high(ctx, a.s, b.s, bit(w, 54), bit(w, 55)));
      return;
    }
    case MX_XMAD:
      emit_xmad(ctx, w);
      return;
    case MX_IMNMX: {
      const mx_text p = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx,
                              bit(w, 48) ? "uint(%s ? min(int(%s), int(%s)) : max(int(%s), int(%s)))"
                                         : "(%s ? min(%s, %s) : max(%s, %s))",
                              p.s, a.s, b.s, a.s, b.s));
      return;
    }
    case MX_ISETP: {
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      if (bit(w, 43)) {
        mx_pred_pair(ctx, w, wide_compare(ctx, mx_bits(w, 49, 3), a.s, b.s, bit(w, 48)).s);
        return;
      }
      mx_pred_pair(ctx, w, icmp_expr(ctx, mx_bits(w, 49, 3), a.s, b.s, bit(w, 48)).s);
      return;
    }
    case MX_ISET: {
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      const mx_text cmp = icmp_expr(ctx, mx_bits(w, 49, 3), a.s, b.s, bit(w, 48));
      const mx_text pp = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
      const mx_text t = mx_fmt(ctx, "((%s) %s %s)", cmp.s, mx_combine(mx_bits(w, 45, 2)), pp.s);
      assign_d(ctx, w, bool_word(ctx, t.s, bit(w, 44)));
      return;
    }
    case MX_ICMP: {
      mx_text b, c;
      operands_bc(ctx, w, &b, &c);
      const mx_text cmp = icmp_expr(ctx, mx_bits(w, 49, 3), c.s, "0u", bit(w, 48));
      const mx_text a = reg_a(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx, "(%s ? %s : %s)", cmp.s, a.s, b.s));
      return;
    }
    case MX_SHL: {
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      assign_d(ctx, w, bit(w, 39) ? mx_fmt(ctx, "(%s << (%s & 31u))", a.s, b.s)
                                  : mx_fmt(ctx, "((%s) >= 32u ? 0u : (%s << (%s)))", b.s, a.s, b.s));
      return;
    }
    case MX_SHR: {
      // Signed bit 48; .W bit 39 takes the shift modulo 32 instead of
      // clamping it; .BREV bit 40 reverses A's bits before the shift.
      const mx_text a0 = reg_a(ctx, w), b = int_b(ctx, w);
      const mx_text a = bit(w, 40) ? mx_fmt(ctx, "bitfieldReverse(%s)", a0.s) : a0;
      if (bit(w, 39))
        assign_d(ctx, w, bit(w, 48) ? mx_fmt(ctx, "uint(int(%s) >> (%s & 31u))", a.s, b.s)
                                    : mx_fmt(ctx, "(%s >> (%s & 31u))", a.s, b.s));
      else
        assign_d(ctx, w, bit(w, 48) ? mx_fmt(ctx, "uint(int(%s) >> min(%s, 31u))", a.s, b.s)
                                    : mx_fmt(ctx, "((%s) >= 32u ? 0u : (%s >> (%s)))", b.s, a.s, b.s));
      return;
    }
    case MX_SHF:
      emit_shf(ctx, w);
      return;
    case MX_LOP:
      emit_lop(ctx, w);
      return;
    case MX_LOP32I:
      emit_lop32i(ctx, w);
      return;
    case MX_LOP3:
      emit_lop3(ctx, w);
      return;
    case MX_BFE: {
      if (bit(w, 40)) {
        fail(ctx, "bfe brev");
        return;
      }
      const mx_text a = reg_a(ctx, w), b = int_b(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx, "%s(%s, %s)", bit(w, 48) ? "bfe_s" : "bfe_u", a.s, b.s));
      return;
    }
    case MX_BFI:
      emit_bfi(ctx, w);
      return;
    case MX_POPC: {
      const mx_text b = int_b(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx, bit(w, 40) ? "popcount(~%s)" : "popcount(%s)", b.s));
      return;
    }
    case MX_FLO: {
      // Signed bit 48; .INV bit 40 complements B first; .SH bit 41 gives the
      // shift that brings the found bit to the top (31 - position). No bit
      // found is 0xFFFFFFFF in every form.
      const mx_text b0 = int_b(ctx, w);
      const mx_text b = bit(w, 40) ? mx_fmt(ctx, "(~%s)", b0.s) : b0;
      const mx_text v = bit(w, 48) ? mx_fmt(ctx, "(int(%s) < 0 ? (31u - clz(~%s)) : (31u - clz(%s)))", b.s, b.s, b.s)
                                   : mx_fmt(ctx, "(31u - clz(%s))", b.s);
      if (!bit(w, 41)) {
        assign_d(ctx, w, v);
        return;
      }
      sp(&ctx->body, "    { uint fl = %s;\n", v.s);
      block_assign(ctx, w, "fl == 0xFFFFFFFFu ? fl : 31u - fl");
      sp(&ctx->body, "    }\n");
      return;
    }
    case MX_PRMT: {
      if (mx_bits(w, 48, 4) != 0) {
        fail(ctx, "prmt mode");
        return;
      }
      mx_text b, c;
      operands_bc(ctx, w, &b, &c);
      const mx_text a = reg_a(ctx, w);
      assign_d(ctx, w, mx_fmt(ctx, "prmt(%s, %s, %s)", a.s, c.s, b.s));
      return;
    }
    case MX_PSETP:
      emit_psetp(ctx, w);
      return;
    case MX_PSET:
      emit_pset(ctx, w);
      return;
    case MX_CSETP:
      emit_csetp(ctx, w);
      return;
    case MX_CSET:
      fail(ctx, "cset");
      return;
    case MX_P2R:
      emit_p2r(ctx, w);
      return;
    case MX_R2P:
      emit_r2p(ctx, w);
      return;
    case MX_VMAD:
      emit_vmad(ctx, w);
      return;
    case MX_VSETP:
      emit_vsetp(ctx, w);
      return;
    default:
      maxwell_unknown(ctx, w, pc);
      return;
  }
}
