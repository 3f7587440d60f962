/*
 * Guest-call dispatch: turns a guest address in ctx->pc into the host
 * function that implements it. Shared with the game library (C), which calls
 * rt_dispatch for every indirect branch.
 *
 * In C, rt_dispatch(ctx) probes the calling thread's cache inline and makes
 * the call or tail call from the call site itself: every site then has an
 * indirect branch of its own, which the processor predicts per site, where
 * one shared jump inside the runtime would see every target in turn. Only a
 * miss reaches the runtime's rt_dispatch. The cache's layout and index are
 * therefore shared with the game library and must not change without a new
 * build of it.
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

/* The per-thread dispatch cache: direct-mapped; an entry hits when its
 * address equals ctx->pc and its function is set (a new thread's entries are
 * all zero, so address 0 never hits). Only translated functions of the
 * module tables enter it, and entries are never invalidated. */
typedef struct dcache_entry {
  uint64_t addr;
  guest_fn fn;
} dcache_entry;
#define DCACHE_SIZE 4096u
extern __thread dcache_entry dcache[DCACHE_SIZE] __attribute__((tls_model("initial-exec")));

/* A multiplicative hash of the whole address (its top 12 bits): functions
 * at equal offsets in different modules, whose addresses differ only in
 * high bits, land in different entries. */
static inline uint32_t dcache_index(uint64_t a) { return (uint32_t)((a * 0x9E3779B97F4A7C15ull) >> 52); }
GUEST_STATIC_ASSERT(DCACHE_SIZE == 1u << (64 - 52), "the index takes the hash's top 12 bits");

/* rt_dispatch with the cache probe at the call site; a miss goes on to the
 * runtime's rt_dispatch, out of the caller's way. */
static inline __attribute__((always_inline)) void rt_dispatch_fast(guest_context *ctx) {
  const uint64_t a = ctx->pc;
  const dcache_entry *e = &dcache[dcache_index(a)];
  const guest_fn f = e->fn;
  if (__builtin_expect(e->addr == a, 1) && __builtin_expect(f != 0, 1)) {
    __attribute__((musttail)) return f(ctx);
  }
  __attribute__((musttail)) return rt_dispatch(ctx);
}
#ifndef __cplusplus
#define rt_dispatch(ctx) rt_dispatch_fast(ctx)
#endif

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

#include <atomic>

// The reboot flag: written by the boot loop's thread, read without a lock.
// While it is set, rt_unwind_point leaves the calling guest thread through
// the hook the kernel's threads set (unset: there is no guest thread to
// leave).
extern std::atomic<int> g_rt_unwind;
extern void (*g_rt_unwind_hook)(void);
#endif

#endif /* VELL_RUNTIME_RT_DISPATCH_H */
