/*
 * The game side of the NVN object tests: a small library in the shape of
 * generated code that runs a script of NVN calls, each through rt_dispatch
 * with the guest context, on whatever thread runs it (the test's own thread
 * or a guest thread of the kernel).
 */
#ifndef VELL_TESTS_NVN_OBJ_GAME_H
#define VELL_TESTS_NVN_OBJ_GAME_H

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The return address every call is made with (x30); never dereferenced. */
#define NOG_RET 0x7000F60004ull

/* One call: the function's guest address, x0..x5, and x0 when it returned. */
typedef struct nog_call {
  uint64_t fn;
  uint64_t x[6];
  uint64_t out;
} nog_call;

/* `count` calls made in order; `done` (written with release) counts those
 * that returned. */
typedef struct nog_script {
  uint64_t count;
  uint64_t done;
  nog_call calls[];
} nog_script;

/* x0 = a script: makes its calls. */
void nog_run(guest_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
