// Half-precision pair instructions: HADD2, HMUL2, HFMA2, HSETP2 and HSET2.
//
// Not built yet: no word is taken, so the recognition goes on past them.
#include "nvn/maxwell_emit.h"

bool emit_half(maxwell_ctx *, uint64_t) { return false; }
