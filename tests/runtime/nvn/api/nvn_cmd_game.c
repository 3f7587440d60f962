/*
 * The game side of the command-buffer tests, in the shape of generated code:
 * guest functions that reach NVN functions through rt_dispatch.
 */
#include "nvn_cmd_game.h"

#include <string.h>

#include "core/loader/rt_dispatch.h"

/* Return addresses of the call sites; never dereferenced. */
#define NCG_RET 0x7000F20004ull

uint64_t ncg_target;

static uint64_t call(guest_context *ctx, uint64_t target) {
  ctx->x[30] = NCG_RET;
  ctx->pc = target;
  rt_dispatch(ctx);
  return ctx->x[0];
}

void ncg_invoke(guest_context *ctx) { call(ctx, ncg_target); }

static const char gpa_name[] = "nvnDeviceGetProcAddress";

void ncg_load_procs(guest_context *ctx) {
  const uint64_t boot = ctx->x[0], count = ctx->x[2];
  const char *name = (const char *)guest_ptr(ctx->x[1]);
  uint64_t *out = (uint64_t *)guest_ptr(ctx->x[3]);
  ctx->x[0] = (uint64_t)(uintptr_t)gpa_name;
  const uint64_t gpa = call(ctx, boot);
  for (uint64_t i = 0; i < count; i++) {
    ctx->x[0] = 0x7000F30000ull; /* the device */
    ctx->x[1] = (uint64_t)(uintptr_t)name;
    out[i] = call(ctx, gpa);
    name += strlen(name) + 1;
  }
}

void ncg_memory_callback(guest_context *ctx) {
  ncg_script *s = (ncg_script *)guest_ptr(ctx->x[3]);
  if (s->ncalls < NCG_STEPS) {
    ncg_seen *seen = &s->seen[s->ncalls];
    seen->x0 = ctx->x[0];
    seen->x1 = ctx->x[1];
    seen->x2 = ctx->x[2];
    seen->x3 = ctx->x[3];
  }
  s->ncalls++;
  if (s->next < s->nsteps) {
    const ncg_step st = s->steps[s->next++];
    if (st.size) {
      /* x0 is still the command buffer. */
      ctx->x[1] = s->pool;
      ctx->x[2] = st.offset;
      ctx->x[3] = st.size;
      call(ctx, s->add_memory);
    }
  }
  for (int i = 0; i < 8; i++) {
    ctx->x[i] = 0xDEAD0000ull + (uint64_t)i;
    ctx->v[i].d[0] = 0xBADF10A7BADF10A7ull;
  }
}
