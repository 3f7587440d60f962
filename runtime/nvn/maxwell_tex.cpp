// Texture and surface instructions: TEXS, TLDS, TEX, bindless TEX and SUST,
// and the texture slots of a program.
//
// Not built yet: every word routed here fails as an unknown instruction, and
// no slot is ever made.
#include "nvn/maxwell_emit.h"

void maxwell_emit_tex(maxwell_ctx *ctx, mx_op, uint64_t word, uint32_t pc) { maxwell_unknown(ctx, word, pc); }

int tex_slot(maxwell_ctx *, uint32_t, int, int, int) { return 0; }
