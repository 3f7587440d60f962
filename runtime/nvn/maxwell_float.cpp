// Floating-point and conversion instructions: MUFU, RRO, FADD, FADD32I, FMUL,
// FMUL32I, FFMA, FFMA32I, FMNMX, FSETP, FSET, FCMP, F2I, I2F, F2F, I2I and
// FSWZADD.
//
// Not built yet: every word routed here fails as an unknown instruction.
#include "nvn/maxwell_emit.h"

void maxwell_emit_float(maxwell_ctx *ctx, mx_op, uint64_t word, uint32_t pc) { maxwell_unknown(ctx, word, pc); }
