// Attributes (IPA, ISBERD, ALD, AST, OUT), constant-buffer loads (LDC),
// special registers (S2R) and the texture queries TXQ and TMML. Constant
// buffer operands of every family go through cbuf_ref (maxwell_decode.cpp).
//
// Not built yet: every word routed here fails as an unknown instruction.
#include "nvn/maxwell_emit.h"

void maxwell_emit_attr(maxwell_ctx *ctx, mx_op, uint64_t word, uint32_t pc) { maxwell_unknown(ctx, word, pc); }
