/*
 * Guest calls from the runtime's own code (thread entries, callbacks, module
 * initialisers, exported guest functions) with the cache probe at the call
 * site, as translated code has it through rt_dispatch_fast: each site then
 * has an indirect call of its own, predicted per site, and a hit costs no
 * call into the runtime's dispatch. A miss goes on to the exported
 * rt_dispatch, out of the caller's way.
 *
 * Kept apart from rt_dispatch.h on purpose: that header is part of the game
 * library's interface (its text goes into gamelib.h, whose digest decides
 * when the library is built again), and this one is not.
 */
#ifndef VELL_RUNTIME_RT_GUEST_CALL_H
#define VELL_RUNTIME_RT_GUEST_CALL_H

#include <stdint.h>

#include "rt_dispatch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* guest_call with the probe inlined: runs the guest function at addr on the
 * caller's context and returns when it does. The link register reads 0 (the
 * host) during the call and is back to its old value after it. */
static inline __attribute__((always_inline)) void guest_call_fast(guest_context *ctx, uint64_t addr) {
  const uint64_t saved_lr = ctx->x[30];
  ctx->x[30] = 0;
  ctx->pc = addr;
  const dcache_entry *e = &dcache[dcache_index(addr)];
  const guest_fn f = e->fn;
  /* The parentheses keep C's rt_dispatch macro from probing a second time. */
  if (__builtin_expect(e->addr == addr, 1) && __builtin_expect(f != 0, 1)) f(ctx);
  else (rt_dispatch)(ctx);
  ctx->x[30] = saved_lr;
}

#ifdef __cplusplus
}
#endif

#endif /* VELL_RUNTIME_RT_GUEST_CALL_H */
