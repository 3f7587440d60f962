// Local, shared and guest memory (LDL, STL, LDS, STS, LDG, STG, RED), the
// work-group barrier (BAR) and the lane shuffle (SHFL).
//
// Not built yet: every word routed here fails as an unknown instruction.
#include "nvn/maxwell_emit.h"

void maxwell_emit_mem(maxwell_ctx *ctx, mx_op, uint64_t word, uint32_t pc) { maxwell_unknown(ctx, word, pc); }
