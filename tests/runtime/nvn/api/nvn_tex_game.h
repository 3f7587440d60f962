/*
 * The game side of the texture and sampler tests: a small library in the
 * shape of generated code that makes one NVN call through rt_dispatch with
 * the guest context, passing integer arguments in x0..x7 and float
 * arguments in V0..V3, and keeping what came back in x0 and V0.
 */
#ifndef VELL_TESTS_NVN_TEX_GAME_H
#define VELL_TESTS_NVN_TEX_GAME_H

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The return address every call is made with (x30); never dereferenced. */
#define NTG_RET 0x7000F70004ull

typedef struct ntg_call {
  uint64_t fn;       /* the function's guest address */
  uint64_t x[8];     /* x0..x7 */
  float v[4];        /* V0..V3, low 32 bits; the rest of each register holds a filler */
  uint64_t out;      /* x0 when it returned */
  uint32_t out_v[4]; /* V0 when it returned */
} ntg_call;

/* x0 = a call: makes it. */
void ntg_run(guest_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
