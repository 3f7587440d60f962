// Integer, bit-field, predicate and video instructions.
//
// Not built yet: every word routed here fails as an unknown instruction.
#include "nvn/maxwell_emit.h"

void maxwell_emit_int(maxwell_ctx *ctx, mx_op, uint64_t word, uint32_t pc) { maxwell_unknown(ctx, word, pc); }
