// A stand-in for the integer and attribute families in the control-flow and
// texture tests, while those families are built elsewhere: the few words the
// test programs need to make values and predicates (MOV, MOV32I, IADD32I,
// SHL, ISETP, S2R, LDC), with the text those families give them. Every other
// word of the two families fails as an unknown instruction. The CPU
// interpreter of the tests (maxwell_flow_interp) gives the same words their
// meaning independently.
//
// Tests that link this file link neither maxwell_int nor maxwell_attr.
#include "nvn/maxwell_emit.h"

void maxwell_emit_int(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8);
  switch (op) {
    case MX_MOV:
      mx_assign(ctx, d, operand_b(ctx, word, false).s);
      return;
    case MX_MOV32I:
      mx_assign(ctx, d, mx_fmt(ctx, "0x%08xu", mx_bits(word, 20, 32)).s);
      return;
    case MX_IADD32I: {
      if (mx_bits(word, 52, 2) != 0) break;  // carries are not needed here
      const mx_text ra = mx_reg(ctx, a);
      sp(&ctx->body, "    { ulong sum = ulong(%s%s) + ulong(0x%08xu);\n", (word >> 56) & 1 ? "-" : "", ra.s,
         mx_bits(word, 20, 32));
      if (d != 255) {
        ctx->reg_used[d] = 1;
        sp(&ctx->body, "      r%u = uint(sum);\n", d);
      }
      sp(&ctx->body, "    }\n");
      return;
    }
    case MX_SHL: {
      const mx_text ra = mx_reg(ctx, a), b = operand_b(ctx, word, false);
      if ((word >> 39) & 1)
        mx_assign(ctx, d, mx_fmt(ctx, "(%s << (%s & 31u))", ra.s, b.s).s);
      else
        mx_assign(ctx, d, mx_fmt(ctx, "((%s) >= 32u ? 0u : (%s << (%s)))", b.s, ra.s, b.s).s);
      return;
    }
    case MX_ISETP: {
      const mx_text ra = mx_reg(ctx, a), b = operand_b(ctx, word, false);
      const mx_text cmp = icmp_expr(ctx, mx_bits(word, 49, 3), ra.s, b.s, (word >> 48) & 1);
      mx_pred_pair(ctx, word, cmp.s);
      return;
    }
    default:
      break;
  }
  maxwell_unknown(ctx, word, pc);
}

void maxwell_emit_attr(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  const unsigned d = mx_bits(word, 0, 8);
  switch (op) {
    case MX_S2R: {
      static const char *const kTid[3] = {"tid.x", "tid.y", "tid.z"};
      const unsigned sr = mx_bits(word, 20, 8);
      if (sr < 0x21 || sr > 0x23) break;
      mx_assign(ctx, d, kTid[sr - 0x21]);
      return;
    }
    case MX_LDC: {
      if (mx_bits(word, 48, 3) != 4) break;  // 32-bit loads only
      const unsigned a = mx_bits(word, 8, 8);
      const mx_text addr = mx_reg(ctx, a);
      const mx_text v = cbuf_ref(ctx, mx_bits(word, 36, 5), mx_bits(word, 20, 16), a == 255 ? nullptr : addr.s);
      if (a != 255) ctx->res->cb_bytes[mx_bits(word, 36, 5) % MAXWELL_CBUFS] = 0x10000;
      mx_assign(ctx, d, v.s);
      return;
    }
    default:
      break;
  }
  maxwell_unknown(ctx, word, pc);
}
