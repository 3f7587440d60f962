// Floating-point and conversion instructions: MUFU, RRO, FADD, FADD32I, FMUL,
// FMUL32I, FFMA, FFMA32I, FMNMX, FSETP, FSET, FCMP, F2I, I2F, F2F, I2I and
// FSWZADD.
//
// Registers hold 32-bit patterns, so every float operand is a bit cast of a
// register, a constant-buffer word or an immediate, and every float result
// is cast back before it is stored.
#include "nvn/shader/maxwell_emit.h"

namespace {

inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }

// Register A (bits 8..15) as a float with its modifiers.
mx_text float_a(maxwell_ctx *ctx, uint64_t w, bool neg, bool abs) {
  return mx_negabs(ctx, mx_as_float(ctx, mx_reg(ctx, mx_bits(w, 8, 8)).s).s, neg, abs);
}

// Operand B (register, constant word or the float immediate) as a float.
mx_text float_b(maxwell_ctx *ctx, uint64_t w, bool neg, bool abs) {
  return mx_negabs(ctx, mx_as_float(ctx, operand_b(ctx, w, true).s).s, neg, abs);
}

// The 32-bit immediate of the 32I forms (bits 20..51) as a float.
mx_text float_imm32(maxwell_ctx *ctx, uint64_t w) {
  return mx_fmt(ctx, "as_type<float>(0x%08xu)", mx_bits(w, 20, 32));
}

void assign_d(maxwell_ctx *ctx, uint64_t w, const mx_text &value) { mx_assign(ctx, mx_bits(w, 0, 8), value.s); }

const char *rounding(unsigned mode) {
  static const char *const names[4] = {"rint", "floor", "ceil", "trunc"};
  return names[mode & 3];
}

void emit_mufu(maxwell_ctx *ctx, uint64_t w) {
  const unsigned op = mx_bits(w, 20, 4);
  // Operation 4 is the reciprocal, written as a division.
  static const char *const functions[16] = {"cos", "sin", "exp2", "log2", "", "rsqrt", nullptr, nullptr, "sqrt"};
  if (!functions[op]) {
    fail(ctx, "mufu %d", int(op));
    return;
  }
  const mx_text a = float_a(ctx, w, bit(w, 48), bit(w, 46));
  const mx_text v = op == 4 ? mx_fmt(ctx, "(1.0f / %s)", a.s) : mx_fmt(ctx, "%s(%s)", functions[op], a.s);
  assign_d(ctx, w, mx_fresult(ctx, v.s, bit(w, 50)));
}

void emit_fmul(maxwell_ctx *ctx, uint64_t w) {
  static const char *const scales[8] = {"", " * 0.5f", " * 0.25f", " * 0.125f", " * 8.0f", " * 4.0f", " * 2.0f", ""};
  const mx_text a = float_a(ctx, w, false, false);
  const mx_text b = float_b(ctx, w, bit(w, 48), false);
  const mx_text v = mx_fmt(ctx, "(%s * %s%s)", a.s, b.s, scales[mx_bits(w, 41, 3)]);
  assign_d(ctx, w, mx_fresult(ctx, v.s, bit(w, 50)));
}

void emit_ffma(maxwell_ctx *ctx, uint64_t w) {
  mx_text b, c;
  operand_c_for_ffma(ctx, w, &b, &c);
  const mx_text a = float_a(ctx, w, false, false);
  const mx_text fb = mx_negabs(ctx, mx_as_float(ctx, b.s).s, bit(w, 48), false);
  const mx_text fc = mx_negabs(ctx, mx_as_float(ctx, c.s).s, bit(w, 49), false);
  assign_d(ctx, w, mx_fresult(ctx, mx_fmt(ctx, "fma(%s, %s, %s)", a.s, fb.s, fc.s).s, bit(w, 50)));
}

void emit_ffma32i(maxwell_ctx *ctx, uint64_t w) {
  const mx_text a = float_a(ctx, w, bit(w, 56), false);
  const mx_text imm = float_imm32(ctx, w);
  const mx_text c = mx_negabs(ctx, mx_as_float(ctx, mx_reg(ctx, mx_bits(w, 0, 8)).s).s, bit(w, 57), false);
  assign_d(ctx, w, mx_fresult(ctx, mx_fmt(ctx, "fma(%s, %s, %s)", a.s, imm.s, c.s).s, bit(w, 55)));
}

void emit_fset(maxwell_ctx *ctx, uint64_t w) {
  const mx_text a = float_a(ctx, w, bit(w, 43), bit(w, 54));
  const mx_text b = float_b(ctx, w, bit(w, 53), bit(w, 44));
  const mx_text cmp = fcmp_expr(ctx, mx_bits(w, 48, 4), a.s, b.s);
  const mx_text pp = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
  const mx_text t = mx_fmt(ctx, "((%s) %s %s)", cmp.s, mx_combine(mx_bits(w, 45, 2)), pp.s);
  assign_d(ctx, w, mx_fmt(ctx, bit(w, 52) ? "(%s ? 0x3f800000u : 0u)" : "(%s ? 0xFFFFFFFFu : 0u)", t.s));
}

void emit_fcmp(maxwell_ctx *ctx, uint64_t w) {
  mx_text b, c;
  if ((w >> 52) == 0x53A) {
    b = mx_reg(ctx, mx_bits(w, 39, 8));
    c = cbuf_ref(ctx, mx_bits(w, 34, 5), int64_t(mx_bits(w, 20, 14)) * 4, nullptr);
  } else {
    b = operand_b(ctx, w, true);
    c = mx_reg(ctx, mx_bits(w, 39, 8));
  }
  const mx_text cmp = fcmp_expr(ctx, mx_bits(w, 48, 4), mx_as_float(ctx, c.s).s, "0.0f");
  const mx_text a = mx_reg(ctx, mx_bits(w, 8, 8));
  assign_d(ctx, w, mx_fmt(ctx, "(%s ? %s : %s)", cmp.s, a.s, b.s));
}

// Conversion fields: destination size bits 8..9, source size bits 10..11
// (1 = 16 bits, 2 = 32 bits, 3 = 64 bits; for integers 0 = 8 bits), destination
// signed bit 12, source signed bit 13, byte or half selector bits 41..42.
struct conv_fields {
  unsigned dst_size, src_size, sel;
  bool dst_signed, src_signed;
};
conv_fields conv(uint64_t w) {
  return {mx_bits(w, 8, 2), mx_bits(w, 10, 2), mx_bits(w, 41, 2), bit(w, 12), bit(w, 13)};
}

// The float source of F2I and F2F: B as a float, or a half of B's integer
// text when the source is 16 bits (bit 41 picks the high half); B's
// modifiers apply after the conversion.
mx_text float_source(maxwell_ctx *ctx, uint64_t w) {
  mx_text src;
  if (mx_bits(w, 10, 2) == 1) {
    // The immediate form's operand is the 32-bit float its 20 bits are the
    // top of, so a half immediate stands in the high half (bits 4..19 of the
    // immediate), not in the integer the bits make.
    const mx_text b = operand_b(ctx, w, (w >> 60) == 3);
    src = mx_fmt(ctx, "h2f((%s >> %du) & 0xFFFFu)", b.s, 16 * int(bit(w, 41)));
  } else {
    src = mx_as_float(ctx, operand_b(ctx, w, true).s);
  }
  return mx_negabs(ctx, src.s, bit(w, 45), bit(w, 49));
}

void emit_f2i(maxwell_ctx *ctx, uint64_t w) {
  const conv_fields f = conv(w);
  // Size 3 is a 64-bit operand: doubles need a device feature that is not
  // turned on; a 64-bit integer result goes to the register pair D, D + 1.
  if (f.src_size == 3) {
    fail(ctx, "F2I from a 64-bit float");
    return;
  }
  const mx_text src = float_source(ctx, w);
  const char *round = rounding(mx_bits(w, 39, 2));
  mx_text v;
  if (f.dst_size == 3) {
    const unsigned d = mx_bits(w, 0, 8);
    // The bounds are the largest floats below 2^63 and 2^64.
    v = f.dst_signed ? mx_fmt(ctx, "ulong(long(clamp(%s(%s), -9223372036854775808.0f, 9223371487098961920.0f)))", round,
                              src.s)
                     : mx_fmt(ctx, "ulong(clamp(%s(%s), 0.0f, 18446742974197923840.0f))", round, src.s);
    sp(&ctx->body, "    { ulong q = isnan(%s) ? 0ul : %s;\n", src.s, v.s);
    if (d != 255) {
      ctx->reg_used[d] = 1;
      sp(&ctx->body, "      r%u = uint(q);\n", d);
    }
    if (d + 1 < 255) {
      ctx->reg_used[d + 1] = 1;
      sp(&ctx->body, "      r%u = uint(q >> 32);\n", d + 1);
    }
    sp(&ctx->body, "    }\n");
    return;
  }
  if (f.dst_size == 0)
    v = f.dst_signed ? mx_fmt(ctx, "uint(int(clamp(%s(%s), -128.0f, 127.0f)))", round, src.s)
                     : mx_fmt(ctx, "uint(clamp(%s(%s), 0.0f, 255.0f))", round, src.s);
  else if (f.dst_size == 1)
    v = f.dst_signed ? mx_fmt(ctx, "uint(int(clamp(%s(%s), -32768.0f, 32767.0f)))", round, src.s)
                     : mx_fmt(ctx, "uint(clamp(%s(%s), 0.0f, 65535.0f))", round, src.s);
  else
    // The upper bounds are the largest floats below 2^31 and 2^32, so the
    // integer conversion never sees a value it cannot represent.
    v = f.dst_signed ? mx_fmt(ctx, "uint(int(clamp(%s(%s), -2147483648.0f, 2147483520.0f)))", round, src.s)
                     : mx_fmt(ctx, "uint(clamp(%s(%s), 0.0f, 4294967040.0f))", round, src.s);
  // A NaN converts to 0 on the guest; GLSL leaves clamping and converting
  // a NaN undefined (x86 drivers give 0x80000000).
  assign_d(ctx, w, mx_fmt(ctx, "(isnan(%s) ? 0u : %s)", src.s, v.s));
}

// The integer source of I2F and I2I by size and signedness, shifted by the
// byte or half selector. I2I reads every source as a signed int.
mx_text int_source(maxwell_ctx *ctx, uint64_t w, bool as_int) {
  const conv_fields f = conv(w);
  const mx_text b = operand_b(ctx, w, false);
  const int shift = 8 * int(f.sel);
  if (f.src_size == 0) {
    if (f.src_signed) return mx_fmt(ctx, as_int ? "int(char((%s >> %d) & 0xFFu))" : "int(char((%s >> %d) & 0xFF))",
                                    b.s, shift);
    return mx_fmt(ctx, as_int ? "int((%s >> %d) & 0xFFu)" : "((%s >> %d) & 0xFFu)", b.s, shift);
  }
  if (f.src_size == 1) {
    if (f.src_signed)
      return mx_fmt(ctx, as_int ? "int(short((%s >> %d) & 0xFFFFu))" : "int(short((%s >> %d) & 0xFFFF))", b.s,
                    shift);
    return mx_fmt(ctx, as_int ? "int((%s >> %d) & 0xFFFFu)" : "((%s >> %d) & 0xFFFFu)", b.s, shift);
  }
  if (f.src_signed || as_int) return mx_fmt(ctx, "int(%s)", b.s);
  return b;
}

void emit_i2f(maxwell_ctx *ctx, uint64_t w) {
  const conv_fields f = conv(w);
  if (f.dst_size == 3) {
    fail(ctx, "I2F to a 64-bit float");
    return;
  }
  mx_text src;
  if (f.src_size == 3) {
    // A 64-bit integer in the register pair B, B + 1.
    if (mx_bits(w, 60, 4) != 5) {
      fail(ctx, "I2F from a 64-bit constant or immediate");
      return;
    }
    const unsigned rb = mx_bits(w, 20, 8);
    const mx_text lo = mx_reg(ctx, rb), hi = mx_reg(ctx, rb == 255 || rb + 1 >= 255 ? 255 : rb + 1);
    src = mx_fmt(ctx, f.src_signed ? "long(ulong(%s) | (ulong(%s) << 32))" : "(ulong(%s) | (ulong(%s) << 32))", lo.s,
                 hi.s);
  } else {
    src = int_source(ctx, w, false);
  }
  const mx_text fl = mx_negabs(ctx, mx_fmt(ctx, "float(%s)", src.s).s, bit(w, 45), bit(w, 49));
  assign_d(ctx, w, f.dst_size == 1 ? mx_fmt(ctx, "(packHalf2x16(vec2(%s, 0.0f)))", fl.s)
                                   : mx_fmt(ctx, "as_type<uint>(%s)", fl.s));
}

void emit_f2f(maxwell_ctx *ctx, uint64_t w) {
  const conv_fields f = conv(w);
  if (f.src_size == 3 || f.dst_size == 3) {
    fail(ctx, "F2F with a 64-bit float");
    return;
  }
  mx_text v = float_source(ctx, w);
  if (bit(w, 42)) v = mx_fmt(ctx, "%s(%s)", rounding(mx_bits(w, 39, 2)), v.s);
  const bool sat = bit(w, 50);
  if (f.dst_size == 1) {
    if (sat) v = mx_fmt(ctx, "saturate(%s)", v.s);
    assign_d(ctx, w, mx_fmt(ctx, "(packHalf2x16(vec2(%s, 0.0f)))", v.s));
  } else {
    assign_d(ctx, w, mx_fresult(ctx, v.s, sat));
  }
}

void emit_i2i(maxwell_ctx *ctx, uint64_t w) {
  const conv_fields f = conv(w);
  const bool sat = bit(w, 50);
  mx_text src = int_source(ctx, w, true);
  if (bit(w, 49)) src = mx_fmt(ctx, "abs(%s)", src.s);
  if (bit(w, 45)) src = mx_fmt(ctx, "(-%s)", src.s);
  // Destination width: 0 bytes, 1 halves, 2 and 3 words.
  const unsigned width = f.dst_size == 0 ? 8 : f.dst_size == 1 ? 16 : 32;
  mx_text v;
  if (sat && !f.src_signed) {
    // An unsigned source is never below zero, so only the top limit matters.
    if (width == 32 && !f.dst_signed) {
      v = mx_fmt(ctx, "uint(%s)", src.s);
    } else {
      const char *limit = f.dst_signed ? (width == 8 ? "0x7Fu" : width == 16 ? "0x7FFFu" : "0x7FFFFFFFu")
                                       : (width == 8 ? "0xFFu" : "0xFFFFu");
      v = mx_fmt(ctx, "min(uint(%s), %s)", src.s, limit);
    }
  } else if (width == 8) {
    v = !sat ? mx_fmt(ctx, "(uint(%s) & 0xFFu)", src.s)
             : mx_fmt(ctx, f.dst_signed ? "uint(clamp(%s, -128, 127))" : "uint(clamp(%s, 0, 255))", src.s);
  } else if (width == 16) {
    v = !sat ? mx_fmt(ctx, "(uint(%s) & 0xFFFFu)", src.s)
             : mx_fmt(ctx, f.dst_signed ? "uint(clamp(%s, -32768, 32767))" : "uint(clamp(%s, 0, 65535))", src.s);
  } else {
    v = sat && !f.dst_signed ? mx_fmt(ctx, "uint(max(%s, 0))", src.s) : mx_fmt(ctx, "uint(%s)", src.s);
  }
  assign_d(ctx, w, v);
  if (bit(w, 47)) {
    ctx->carry = 1;
    sp(&ctx->body, "    { uint ccv = %s; ccz = ccv == 0u; ccs = int(ccv) < 0; }\n", v.s);
  }
}

void emit_fswzadd(maxwell_ctx *ctx, uint64_t w) {
  const mx_text a = mx_as_float(ctx, mx_reg(ctx, mx_bits(w, 8, 8)).s);
  const mx_text b = mx_as_float(ctx, mx_reg(ctx, mx_bits(w, 20, 8)).s);
  if (ctx->stage != MAXWELL_STAGE_FS) {
    // Outside a fragment program there is no quad to swizzle across.
    assign_d(ctx, w, mx_fmt(ctx, "as_type<uint>(%s + %s)", a.s, b.s));
    return;
  }
  ctx->lane = 1;
  assign_d(ctx, w, mx_fmt(ctx, "as_type<uint>(fswzadd(%s, %s, 0x%02xu, lane))", a.s, b.s, mx_bits(w, 28, 8)));
}

}  // namespace

void maxwell_emit_float(maxwell_ctx *ctx, mx_op op, uint64_t w, uint32_t pc) {
  switch (op) {
    case MX_MUFU:
      emit_mufu(ctx, w);
      return;
    case MX_RRO:
      // Range reduction is a copy: the transcendental functions take the
      // operand as it is.
      assign_d(ctx, w, mx_fmt(ctx, "as_type<uint>(%s)", float_b(ctx, w, bit(w, 45), bit(w, 49)).s));
      return;
    case MX_FADD32I: {
      const mx_text a = float_a(ctx, w, bit(w, 56), bit(w, 54));
      const mx_text imm = mx_negabs(ctx, float_imm32(ctx, w).s, bit(w, 53), bit(w, 57));
      assign_d(ctx, w, mx_fmt(ctx, "as_type<uint>((%s + %s))", a.s, imm.s));
      return;
    }
    case MX_FADD: {
      const mx_text a = float_a(ctx, w, bit(w, 48), bit(w, 46));
      const mx_text b = float_b(ctx, w, bit(w, 45), bit(w, 49));
      assign_d(ctx, w, mx_fresult(ctx, mx_fmt(ctx, "(%s + %s)", a.s, b.s).s, bit(w, 50)));
      return;
    }
    case MX_FMUL:
      emit_fmul(ctx, w);
      return;
    case MX_FMUL32I: {
      const mx_text a = float_a(ctx, w, false, false);
      const mx_text v = mx_fmt(ctx, "(%s * as_type<float>(0x%08xu))", a.s, mx_bits(w, 20, 32));
      assign_d(ctx, w, mx_fresult(ctx, v.s, bit(w, 55)));
      return;
    }
    case MX_FFMA:
      emit_ffma(ctx, w);
      return;
    case MX_FFMA32I:
      emit_ffma32i(ctx, w);
      return;
    case MX_FMNMX: {
      const mx_text p = mx_pred(ctx, mx_bits(w, 39, 3), bit(w, 42));
      const mx_text a = float_a(ctx, w, bit(w, 48), bit(w, 46));
      const mx_text b = float_b(ctx, w, bit(w, 45), bit(w, 49));
      const mx_text v = mx_fmt(ctx, "(%s ? fmin(%s, %s) : fmax(%s, %s))", p.s, a.s, b.s, a.s, b.s);
      assign_d(ctx, w, mx_fmt(ctx, "as_type<uint>(%s)", v.s));
      return;
    }
    case MX_FSETP: {
      const mx_text a = float_a(ctx, w, bit(w, 43), bit(w, 7));
      const mx_text b = float_b(ctx, w, bit(w, 6), bit(w, 44));
      mx_pred_pair(ctx, w, fcmp_expr(ctx, mx_bits(w, 48, 4), a.s, b.s).s);
      return;
    }
    case MX_FSET:
      emit_fset(ctx, w);
      return;
    case MX_FCMP:
      emit_fcmp(ctx, w);
      return;
    case MX_F2I:
      emit_f2i(ctx, w);
      return;
    case MX_I2F:
      emit_i2f(ctx, w);
      return;
    case MX_F2F:
      emit_f2f(ctx, w);
      return;
    case MX_I2I:
      emit_i2i(ctx, w);
      return;
    case MX_FSWZADD:
      emit_fswzadd(ctx, w);
      return;
    default:
      maxwell_unknown(ctx, w, pc);
      return;
  }
}
