/*
 * The test game library. It has the shape of generated code: one host
 * function per guest function of the fixture modules, keyed by the guest
 * addresses that nso_pack read from the modules' symbol tables, and the
 * exported corvgame_tables. The functions work on guest memory directly and
 * reach other guest functions through rt_dispatch, as translated code does.
 */
#include <stdint.h>

#include "cpu.h"
#include "fx_main.h"
#include "fx_sdk.h"
#include "fx_subsdk0.h"
#include "gamelib_tables.h"
#include "rt_dispatch.h"

#define G32(addr) (*(int32_t *)guest_ptr(addr))
#define G64(addr) (*(uint64_t *)guest_ptr(addr))

/* A call from translated code: LR holds the return address, PC the target. */
static uint64_t call(guest_context *ctx, uint64_t target, uint64_t ret) {
  ctx->x[30] = ret;
  ctx->pc = target;
  rt_dispatch(ctx);
  return ctx->x[0];
}

/* ---- main ---- */
static void tg_fx_main_add(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + (int32_t)ctx->x[1]); }

static void tg_fx_main_far(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] * 3); }

/* fx_main_calls[]: twice, hooked, nowhere, weak_fn, add, sub_get. */
static void tg_fx_main_use(guest_context *ctx) {
  const uint64_t tbl = FX_MAIN_fx_main_calls, ret = FX_MAIN_fx_main_use + 4;
  const int32_t x = (int32_t)ctx->x[0];
  call(ctx, G64(tbl + 16), ret);
  if (G64(tbl + 24)) call(ctx, G64(tbl + 24), ret);
  ctx->x[0] = (uint32_t)x;
  int32_t a = (int32_t)call(ctx, G64(tbl + 0), ret);
  ctx->x[0] = (uint32_t)x;
  int32_t b = (int32_t)call(ctx, G64(tbl + 8), ret);
  int32_t counter = G32(G64(FX_MAIN_fx_main_ptrs + 24));
  int32_t c = (int32_t)call(ctx, G64(tbl + 40), ret);
  ctx->x[0] = (uint32_t)(a + b + counter + c);
}

static void tg_fx_main_init(guest_context *ctx) {
  (void)ctx;
  G32(FX_MAIN_fx_main_init_ran) = 1;
}

static void tg_fx_main_ctor(guest_context *ctx) {
  (void)ctx;
  G32(FX_MAIN_fx_main_init_ran) = 2;
}

/* A chain of indirect tail calls: x0 counts down, alternating between the two
 * functions; each level records how deep the host stack is. */
uint64_t testgame_chain_lo, testgame_chain_hi;

static void chain_step(guest_context *ctx, uint64_t next) {
  uint64_t fp = (uint64_t)(uintptr_t)__builtin_frame_address(0);
  if (!testgame_chain_lo || fp < testgame_chain_lo) testgame_chain_lo = fp;
  if (fp > testgame_chain_hi) testgame_chain_hi = fp;
  ctx->x[0]--;
  ctx->pc = next;
}

static void tg_fx_main_chain_a(guest_context *ctx) {
  if (ctx->x[0] == 0) return;
  chain_step(ctx, FX_MAIN_fx_main_chain_b);
  __attribute__((musttail)) return rt_dispatch(ctx);
}

static void tg_fx_main_chain_b(guest_context *ctx) {
  if (ctx->x[0] == 0) return;
  chain_step(ctx, FX_MAIN_fx_main_chain_a);
  __attribute__((musttail)) return rt_dispatch(ctx);
}

/* ---- sdk ---- */
static void tg_fx_sdk_twice(guest_context *ctx) { ctx->x[0] = (uint32_t)(2 * (int32_t)ctx->x[0]); }

static void tg__ZN2nn2fx6HookedEi(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + 1000); }

/* Calls its own module's definition directly, as the compiler bound it. */
static void tg_fx_sdk_calls_hooked(guest_context *ctx) {
  ctx->pc = FX_SDK__ZN2nn2fx6HookedEi;
  __attribute__((musttail)) return rt_dispatch(ctx);
}

/* nn::init::Start(x0, x1, c1, c2, c3): calls the three callbacks in order. */
static void tg__ZN2nn4init5StartEmmPFvvES2_S2_(guest_context *ctx) {
  const uint64_t c1 = ctx->x[2], c2 = ctx->x[3], c3 = ctx->x[4];
  const uint64_t ret = FX_SDK__ZN2nn4init5StartEmmPFvvES2_S2_ + 4;
  call(ctx, c1, ret);
  call(ctx, c2, ret);
  call(ctx, c3, ret);
}

static void tg_fx_sdk_ctor1(guest_context *ctx) {
  (void)ctx;
  G32(FX_SDK_fx_sdk_init_order) = G32(FX_SDK_fx_sdk_init_order + 4) ? 9 : 1;
}

static void tg_fx_sdk_ctor2(guest_context *ctx) {
  (void)ctx;
  G32(FX_SDK_fx_sdk_init_order + 4) = G32(FX_SDK_fx_sdk_init_order) == 1 ? 2 : 9;
}

/* ---- subsdk0 ---- */
static void tg_fx_sub_get(guest_context *ctx) {
  const uint64_t ret = FX_SUB_fx_sub_get + 4;
  ctx->x[0] = 1;
  int32_t twice = (int32_t)call(ctx, FX_SDK_fx_sdk_twice, ret);
  ctx->x[0] = (uint32_t)(G32(FX_SUB_fx_sub_value) + twice + G32(FX_SUB_fx_sub_bss));
}

/* The tables: every function of every module, in address order. A function
 * added to a fixture module without a host function here fails to compile. */
#define ADDR(name, addr) addr,
#define FN(name, addr) tg_##name,
static const uint64_t main_addrs[] = {FX_MAIN_FUNCS(ADDR)};
static const guest_fn main_fns[] = {FX_MAIN_FUNCS(FN)};
static const uint64_t main_count = sizeof main_addrs / sizeof main_addrs[0];
static const uint64_t sdk_addrs[] = {FX_SDK_FUNCS(ADDR)};
static const guest_fn sdk_fns[] = {FX_SDK_FUNCS(FN)};
static const uint64_t sdk_count = sizeof sdk_addrs / sizeof sdk_addrs[0];
static const uint64_t sub_addrs[] = {FX_SUB_FUNCS(ADDR)};
static const guest_fn sub_fns[] = {FX_SUB_FUNCS(FN)};
static const uint64_t sub_count = sizeof sub_addrs / sizeof sub_addrs[0];

static const corvgame_tables_t tables = {
    .version = CORVGAME_TABLES_VERSION,
    .id = TESTGAME_ID,
    .module_count = 3,
    .modules = {{main_addrs, main_fns, &main_count, 0},
                {sdk_addrs, sdk_fns, &sdk_count, 0},
                {sub_addrs, sub_fns, &sub_count, 0}},
};

const corvgame_tables_t *corvgame_tables(void) { return &tables; }

/* Host start addresses of two functions, for host-name lookups. */
const void *testgame_host_fn(int which) {
  return which == 0 ? (const void *)tg_fx_main_add : (const void *)tg_fx_sdk_twice;
}
