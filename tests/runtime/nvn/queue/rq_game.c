/*
 * A game thread of the render-queue tests, in the shape of generated code:
 * it calls one HLE function again and again through rt_dispatch, as a game
 * thread calls its submit and present functions.
 *
 * Block (guest memory, u64 words): 0 function, 1 count, 2 first x0, 3 step
 * of x0, 4 calls returned, 5 x0 of the last return.
 */
#include <stdint.h>

#include "cpu.h"
#include "core/loader/rt_dispatch.h"

void rqg_producer(guest_context *ctx) {
  uint64_t *b = (uint64_t *)guest_ptr(ctx->x[0]);
  const uint64_t fn = b[0], count = b[1], first = b[2], step = b[3];
  for (uint64_t i = 0; i < count; i++) {
    ctx->x[0] = first + i * step;
    ctx->x[30] = 0x7000F40004ull;
    ctx->pc = fn;
    rt_dispatch(ctx);
    __atomic_store_n(&b[5], ctx->x[0], __ATOMIC_RELAXED);
    __atomic_store_n(&b[4], i + 1, __ATOMIC_RELEASE);
  }
}
