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
      const unsigned size = mx_bits(word, 48, 3), a = mx_bits(word, 8, 8), index = mx_bits(word, 36, 5);
      if (size != 4 && size != 5) break;  // 32 and 64 bits only
      const unsigned words = size == 5 ? 2 : 1;
      // A 64-bit load whose address register is one of its destinations
      // reads the address before the first write.
      const bool save = words == 2 && a != 255 && (a == d || a == d + 1);
      mx_text addr = mx_reg(ctx, a);
      if (save) {
        sp(&ctx->body, "    { uint ldc_addr = %s;\n", addr.s);
        addr = mx_fmt(ctx, "ldc_addr");
      }
      for (unsigned k = 0; k < words; k++) {
        const mx_text v = cbuf_ref(ctx, index, mx_bits(word, 20, 16) + 4 * k, a == 255 ? nullptr : addr.s);
        if (a != 255) ctx->res->cb_bytes[index % MAXWELL_CBUFS] = 0x10000;
        if (d + k < 255) mx_assign(ctx, d + k, v.s);
      }
      if (save) sp(&ctx->body, "    }\n");
      return;
    }
    default:
      break;
  }
  maxwell_unknown(ctx, word, pc);
}
