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
/* Host-only functions of the crash and watch scenarios (end of file), keyed
 * by spare guest addresses past the main module's last function. */
#define TG_EXTRA_FUNCS(X)                          \
  X(fx_store, FX_MAIN_fx_main_far + 0x100)         \
  X(fx_brk, FX_MAIN_fx_main_far + 0x110)           \
  X(fx_break, FX_MAIN_fx_main_far + 0x120)
#define DECL(name, addr) static void tg_##name(guest_context *ctx);
TG_EXTRA_FUNCS(DECL)
static const uint64_t main_addrs[] = {FX_MAIN_FUNCS(ADDR) TG_EXTRA_FUNCS(ADDR)};
static const guest_fn main_fns[] = {FX_MAIN_FUNCS(FN) TG_EXTRA_FUNCS(FN)};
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

/* ---- kernel scenarios ----
 * Guest functions that the kernel tests run on real guest threads (their
 * addresses are routed to these functions by the tests). Each takes a block
 * in guest memory in x0 and talks to the kernel through rt_svc, the way
 * translated code turns an svc instruction into a call. rt_svc is weak so
 * that programs without the kernel can still load this library. */
#include <time.h>

void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc) __attribute__((weak));

#define KT_WAITERS 0x40000000u
#define KT_SEQ __ATOMIC_SEQ_CST

static uint64_t kt_svc(guest_context *ctx, uint32_t number) {
  rt_svc(ctx, number, ctx->pc);
  return ctx->x[0];
}

static uint64_t kt_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* The console's user-space mutex: 0 free, else the owner's tag, with
 * KT_WAITERS set once somebody sleeps on it in the kernel. */
static void kt_lock(guest_context *ctx, uint64_t word, uint32_t tag) {
  uint32_t *w = (uint32_t *)guest_ptr(word);
  for (;;) {
    uint32_t cur = 0;
    if (__atomic_compare_exchange_n(w, &cur, tag, 0, KT_SEQ, KT_SEQ)) return;
    if (!(cur & KT_WAITERS) && !__atomic_compare_exchange_n(w, &cur, cur | KT_WAITERS, 0, KT_SEQ, KT_SEQ))
      continue;
    ctx->x[0] = cur & ~KT_WAITERS;
    ctx->x[1] = word;
    ctx->x[2] = tag;
    kt_svc(ctx, 0x1A);
    if ((__atomic_load_n(w, KT_SEQ) & ~KT_WAITERS) == tag) return;
  }
}

static void kt_unlock(guest_context *ctx, uint64_t word, uint32_t tag) {
  uint32_t cur = tag;
  if (__atomic_compare_exchange_n((uint32_t *)guest_ptr(word), &cur, 0, 0, KT_SEQ, KT_SEQ)) return;
  ctx->x[0] = word;
  kt_svc(ctx, 0x1B);
}

/* Condition wait; on success the kernel has handed the mutex back. */
static uint32_t kt_cv_wait(guest_context *ctx, uint64_t key, uint64_t mutex, uint32_t tag, int64_t timeout) {
  ctx->x[0] = mutex;
  ctx->x[1] = key;
  ctx->x[2] = tag;
  ctx->x[3] = (uint64_t)timeout;
  uint32_t r = (uint32_t)kt_svc(ctx, 0x1C);
  if (r != 0) kt_lock(ctx, mutex, tag);
  return r;
}

/* Signals only when a waiter announced itself through the key word. */
static void kt_cv_signal(guest_context *ctx, uint64_t key, int32_t count) {
  if (__atomic_load_n((uint32_t *)guest_ptr(key), KT_SEQ) == 0) return;
  ctx->x[0] = key;
  ctx->x[1] = (uint64_t)(int64_t)count;
  kt_svc(ctx, 0x1D);
}

/* Counter: block {u64 shared, u32 tag, u32 iterations}; shared {u32 mutex,
 * u32 pad, u64 count}. The increment is a plain read and write. */
void testgame_kt_counter(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t shared = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), n = (uint32_t)G32(blk + 12);
  volatile uint64_t *count = (volatile uint64_t *)guest_ptr(shared + 8);
  for (uint32_t i = 0; i < n; i++) {
    kt_lock(ctx, shared, tag);
    uint64_t v = *count;
    *count = v + 1;
    kt_unlock(ctx, shared, tag);
  }
}

/* Bounded buffer: block {u64 buffer, u32 tag, u32 items, u32 role (0
 * produce, 1 consume), u32 first value}; buffer {u32 mutex, u32 not_empty,
 * u32 not_full, i32 signal count, u32 capacity, u32 head, u32 size, u32 pad,
 * u64 sum, u32 slots[16]}. */
void testgame_kt_buffer(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t b = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), n = (uint32_t)G32(blk + 12), role = (uint32_t)G32(blk + 16);
  const uint32_t first = (uint32_t)G32(blk + 20);
  const uint64_t mutex = b, not_empty = b + 4, not_full = b + 8;
  const int32_t count = G32(b + 12);
  const uint32_t cap = (uint32_t)G32(b + 16);
  volatile uint32_t *head = (volatile uint32_t *)guest_ptr(b + 20), *size = (volatile uint32_t *)guest_ptr(b + 24);
  volatile uint64_t *sum = (volatile uint64_t *)guest_ptr(b + 32);
  volatile uint32_t *slots = (volatile uint32_t *)guest_ptr(b + 40);
  for (uint32_t i = 0; i < n; i++) {
    kt_lock(ctx, mutex, tag);
    if (role == 0) {
      while (*size == cap) kt_cv_wait(ctx, not_full, mutex, tag, -1);
      slots[(*head + *size) % cap] = first + i;
      *size = *size + 1;
      kt_cv_signal(ctx, not_empty, count);
    } else {
      while (*size == 0) kt_cv_wait(ctx, not_empty, mutex, tag, -1);
      *sum = *sum + slots[*head];
      *head = (*head + 1) % cap;
      *size = *size - 1;
      kt_cv_signal(ctx, not_full, count);
    }
    kt_unlock(ctx, mutex, tag);
  }
}

/* One condition wait, then its id into the wake log: block {u64 shared, u32
 * tag, u32 id}; shared {u32 mutex, u32 key, u32 logged, u32 log[16]}. */
void testgame_kt_cv_once(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t s = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), id = (uint32_t)G32(blk + 12);
  kt_lock(ctx, s, tag);
  kt_cv_wait(ctx, s + 4, s, tag, -1);
  uint32_t at = (uint32_t)G32(s + 8);
  G32(s + 12 + 4 * (at & 15)) = (int32_t)id;
  __atomic_store_n((uint32_t *)guest_ptr(s + 8), at + 1, KT_SEQ);
  kt_unlock(ctx, s, tag);
}

/* One kernel call from a guest thread: block {u32 number, u32 pad, u64
 * in[4], u64 out[3], u64 start ns, u64 end ns, u32 done}. */
void testgame_kt_svc_once(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  for (int i = 0; i < 4; i++) ctx->x[i] = G64(blk + 8 + 8 * i);
  G64(blk + 64) = kt_now_ns();
  kt_svc(ctx, (uint32_t)G32(blk));
  G64(blk + 72) = kt_now_ns();
  for (int i = 0; i < 3; i++) G64(blk + 40 + 8 * i) = ctx->x[i];
  __atomic_store_n((uint32_t *)guest_ptr(blk + 80), 1u, KT_SEQ);
}

/* Ends through ExitThread; the word at x0 + 4 is written only if it returned. */
void testgame_kt_exit(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  G32(blk) = 1;
  kt_svc(ctx, 0x0A);
  G32(blk + 4) = 1;
}

/* Ping-pong on an address: block {u64 word, u32 side, u32 rounds}. Side 0
 * turns the word 0 -> 1, side 1 turns it back; each waits for its turn with
 * WaitForAddress (wait if equal) and wakes the other with SignalToAddress. */
void testgame_kt_pingpong(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t word = G64(blk);
  uint32_t *w = (uint32_t *)guest_ptr(word);
  const uint32_t side = (uint32_t)G32(blk + 8), rounds = (uint32_t)G32(blk + 12);
  const uint32_t mine = side, theirs = side ^ 1u;
  for (uint32_t i = 0; i < rounds; i++) {
    while (__atomic_load_n(w, KT_SEQ) != mine) {
      ctx->x[0] = word;
      ctx->x[1] = 2;
      ctx->x[2] = theirs;
      ctx->x[3] = (uint64_t)-1;
      kt_svc(ctx, 0x34);
    }
    __atomic_store_n(w, theirs, KT_SEQ);
    ctx->x[0] = word;
    ctx->x[1] = 0;
    ctx->x[2] = 0;
    ctx->x[3] = 1;
    kt_svc(ctx, 0x35);
  }
}

/* ArbitrateLock and ArbitrateUnlock on a word nobody waits on: block {u64
 * word, u32 tag, u32 rounds}. */
void testgame_kt_arb_pairs(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t word = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), rounds = (uint32_t)G32(blk + 12);
  for (uint32_t i = 0; i < rounds; i++) {
    ctx->x[0] = 0;
    ctx->x[1] = word;
    ctx->x[2] = tag;
    kt_svc(ctx, 0x1A);
    ctx->x[0] = word;
    kt_svc(ctx, 0x1B);
  }
}

/* ---- crash and watch scenarios ---- */
/* The kernel-call and trap entries, when the program that loads the library
 * has them (the library is also opened by programs without the runtime). */
void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc) __attribute__((weak));
void rt_brk(guest_context *ctx, uint32_t imm, uint64_t pc) __attribute__((weak));

/* Stores w1 at guest address x0: a fault when x0 is 0 or the page is
 * protected, as translated code faults. */
__attribute__((noinline, no_sanitize("undefined"))) static void tg_fx_store(guest_context *ctx) {
  volatile uint32_t *p = (volatile uint32_t *)guest_ptr(ctx->x[0]);
  *p = (uint32_t)ctx->x[1];
  ctx->x[0] = 0;
}

/* A BRK #0x4d2 instruction, as translated code reports it. */
__attribute__((noinline)) static void tg_fx_brk(guest_context *ctx) {
  if (rt_brk) rt_brk(ctx, 0x4d2, FX_MAIN_fx_main_far + 0x118);
  ctx->x[0] = 0;
}

/* svc #0x26 (Break) with x0 reason, x1 info, x2 size. */
__attribute__((noinline)) static void tg_fx_break(guest_context *ctx) {
  if (rt_svc) rt_svc(ctx, 0x26, FX_MAIN_fx_main_far + 0x12c);
  ctx->x[1] = 0;
}

/* Guest addresses of the scenario functions: 0 store, 1 brk, 2 break. */
uint64_t testgame_extra_addr(int which) {
  static const uint64_t addrs[] = {TG_EXTRA_FUNCS(ADDR)};
  return which >= 0 && which < 3 ? addrs[which] : 0;
}
