/*
 * The game side of the NVN object tests, in the shape of generated code:
 * each call of a script loads the argument registers, sets the return
 * address and branches through rt_dispatch.
 */
#include "nvn_obj_game.h"

#include "core/loader/rt_dispatch.h"

void nog_run(guest_context *ctx) {
  nog_script *s = (nog_script *)guest_ptr(ctx->x[0]);
  for (uint64_t i = 0; i < s->count; i++) {
    nog_call *c = &s->calls[i];
    for (int r = 0; r < 6; r++) ctx->x[r] = c->x[r];
    ctx->x[30] = NOG_RET;
    ctx->pc = c->fn;
    rt_dispatch(ctx);
    c->out = ctx->x[0];
    __atomic_store_n(&s->done, i + 1, __ATOMIC_RELEASE);
  }
}
