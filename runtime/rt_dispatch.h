/*
 * Guest-call dispatch: turns a guest address in ctx->pc into the host
 * function that implements it. Shared with the game library (C), which calls
 * rt_dispatch for every indirect branch.
 */
#ifndef VELL_RUNTIME_RT_DISPATCH_H
#define VELL_RUNTIME_RT_DISPATCH_H

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transfers control to the function at ctx->pc; a guaranteed tail transfer,
 * so the callee returns straight to rt_dispatch's caller. */
void rt_dispatch(guest_context *ctx);
/* The host function for ctx->pc (stubs, overrides, module tables); fatal
 * when there is none. */
guest_fn dispatch_slow(guest_context *ctx);
/* A translated function of the module tables, without cache, stubs or
 * overrides; null when absent. */
guest_fn dispatch_lookup(uint64_t addr);
/* Runs a guest function from host code on the caller's context. */
void guest_call(guest_context *ctx, uint64_t addr);
/* Copies the game library's module records into the dispatch tables. */
void dispatch_init(void);
void rt_udf(guest_context *ctx, uint64_t pc);
void rt_brk(guest_context *ctx, uint32_t imm, uint64_t pc);
/* "f_<guest address>" for a host address inside a translated function of
 * the first two modules, or null; a per-thread buffer. */
const char *rt_host_fn_name(const void *host_addr, uint64_t *offset_out);
const char *rt_host_sym(const void *host_addr, uint64_t *offset_out);
const char *host_sym(const void *host_addr, uint64_t *offset_out);
/* The reboot point of a guest thread; returns at once outside a reboot. */
void rt_unwind_point(void);

#ifdef __cplusplus
}
#endif

#endif /* VELL_RUNTIME_RT_DISPATCH_H */
