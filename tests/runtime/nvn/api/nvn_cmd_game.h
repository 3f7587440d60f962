/*
 * The game side of the command-buffer tests: a small library in the shape of
 * generated code. It obtains NVN functions by name through the bootstrap
 * loader, calls them through rt_dispatch with the guest context, and provides
 * a memory callback that follows a script kept in game memory.
 */
#ifndef VELL_TESTS_NVN_CMD_GAME_H
#define VELL_TESTS_NVN_CMD_GAME_H

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One callback call: add memory at pool offset `offset` of `size` bytes, or
 * nothing when size is 0. */
typedef struct ncg_step {
  uint64_t offset;
  uint64_t size;
} ncg_step;

/* What the callback saw in its argument registers. */
typedef struct ncg_seen {
  uint64_t x0, x1, x2, x3;
} ncg_seen;

enum { NCG_STEPS = 256 };

/* The callback's data (x3): its script and what it was called with. */
typedef struct ncg_script {
  uint64_t add_memory; /* the nvnCommandBufferAddCommandMemory function */
  uint64_t pool;       /* the memory pool object */
  uint32_t nsteps, next;
  ncg_step steps[NCG_STEPS];
  uint32_t ncalls, pad;
  ncg_seen seen[NCG_STEPS];
} ncg_script;

/* The call site's function pointer (game data). */
extern uint64_t ncg_target;

/* Calls the function at ncg_target with the registers as they are. */
void ncg_invoke(guest_context *ctx);
/* x0 = the bootstrap loader, x1 = names (each NUL-terminated, one after the
 * other), x2 = how many, x3 = where the function addresses go. */
void ncg_load_procs(guest_context *ctx);
/* The memory callback (x0 command buffer, x1 event, x2 minimum size, x3 the
 * script). It leaves garbage in every argument register, as a guest
 * function may. */
void ncg_memory_callback(guest_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
