/*
 * The game side of the texture and sampler tests, in the shape of generated
 * code: the call loads the argument registers, sets the return address and
 * branches through rt_dispatch.
 */
#include "nvn_tex_game.h"

#include <string.h>

#include "core/loader/rt_dispatch.h"

void ntg_run(guest_context *ctx) {
  ntg_call *c = (ntg_call *)guest_ptr(ctx->x[0]);
  for (int r = 0; r < 8; r++) ctx->x[r] = c->x[r];
  for (int r = 0; r < 4; r++) {
    /* Whatever a float argument leaves in the upper lanes is not the callee's. */
    memset(&ctx->v[r], 0xA5, sizeof ctx->v[r]);
    ctx->v[r].f[0] = c->v[r];
  }
  ctx->x[30] = NTG_RET;
  ctx->pc = c->fn;
  rt_dispatch(ctx);
  c->out = ctx->x[0];
  memcpy(c->out_v, ctx->v[0].s, sizeof c->out_v);
}
