// The shader-body dialect in GLSL 4.60: the token rewrite that turns the
// emitters' foreign forms into GLSL, and the prelude that defines the helper
// functions the dialect calls.
#pragma once

#include "nvn/shader/maxwell_emit.h"

// Rewrites `len` bytes of dialect into `out`. Comments and numbers pass
// unchanged; identifiers are mapped as the stage and options ask. Returns
// false after recording a failure with fail().
bool glsl_rewrite(maxwell_ctx *ctx, const char *in, int64_t len, sp_buf *out);

// The version line, the buffer-reference extension when asked, the other
// extensions and the always-present helpers (cbr, as_u/as_f/as_i, sx8, sx16,
// saturate, fmin, fmax, clz, popcount, mulhi, bfe_u, bfe_s, bfi, fswzadd,
// rsc, uvs).
void glsl_prelude(sp_buf *out, bool buffer_reference);
// h2f and unpack_h2 (bit-exact or native), then hx, hpack and prmt.
void glsl_prelude_half(sp_buf *out, bool exact_h2f);
// qswap1..3: the horizontal, vertical and diagonal quad neighbour of a value
// through fine derivatives (fragment programs only).
void glsl_prelude_qswap(sp_buf *out);
// The plain min, max and clamp forms of fmin, fmax and saturate.
void glsl_prelude_fast_minmax(sp_buf *out);
