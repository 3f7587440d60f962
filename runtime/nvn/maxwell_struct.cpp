// Control-flow structuring: nested if, else and do-while in place of the pc
// switch, and the search for the constant load that feeds an indirect
// branch.
//
// Not built yet: the structurer declines every program (which keeps the
// state machine, as a refusal does), and no load is ever found.
#include "nvn/maxwell_emit.h"

bool maxwell_structure(maxwell_ctx *) { return false; }

bool maxwell_structure_emit(maxwell_ctx *) { return false; }

int32_t brx_table_ldc(const uint64_t *, uint64_t, uint64_t) { return -1; }
